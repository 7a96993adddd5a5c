#!/usr/bin/perl
# md_check.pl FILE.md FILE.html: what the author wrote in FILE.md, read line
# by line, against what cmark-gfm made of it. Prints one line per fault and
# exits 1 if there was any.
use strict;
use warnings;

my ($md, $html_file) = @ARGV;
open(my $fh, '<:encoding(UTF-8)', $md) or die "$md: $!\n";
my @lines = <$fh>;
close $fh;
chomp @lines;
open($fh, '<:encoding(UTF-8)', $html_file) or die "$html_file: $!\n";
my $html = do { local $/; <$fh> };
close $fh;
binmode STDOUT, ':encoding(UTF-8)';

sub esc {
    my $s = shift;
    $s =~ s/&/&amp;/g; $s =~ s/</&lt;/g; $s =~ s/>/&gt;/g; $s =~ s/"/&quot;/g;
    return $s;
}
sub unesc {
    my $s = shift;
    $s =~ s/&lt;/</g; $s =~ s/&gt;/>/g; $s =~ s/&quot;/"/g; $s =~ s/&#39;/'/g; $s =~ s/&amp;/&/g;
    return $s;
}
sub indent_of { my ($l) = @_; $l =~ /^( *)/; return length $1; }
# Drops the indentation all non-blank lines share, and trailing blank lines.
sub dedent {
    my @l = @_;
    pop @l while @l && $l[-1] =~ /^\s*$/;
    my $min;
    for (@l) { next if /^\s*$/; my $i = indent_of($_); $min = $i if !defined $min || $i < $min; }
    $min //= 0;
    return join("\n", map { /^\s*$/ ? '' : substr($_, $min) } @l);
}

my @faults;

# The rendered code blocks.
my @pre;
while ($html =~ /<pre(?: [^>]*)?><code(?: [^>]*)?>(.*?)<\/code><\/pre>/sg) {
    push @pre, dedent(split /\n/, unesc($1));
}
my %pre = map { $_ => 1 } @pre;

# The source's code blocks, and the lines outside them.
my @blocks;    # [line number, text]
my @prose;     # [line number, text]
my $list_w = 0;    # content indentation of the list item we are in
my $blank = 1;
for (my $i = 0; $i < @lines; $i++) {
    my $l = $lines[$i];
    # A backtick fence's info string holds no backtick (else it is inline code).
    if ($l =~ /^( *)(`{3,}(?=[^`]*$)|~{3,})/) {
        my ($ind, $fence) = (length $1, $2);
        my $c = substr($fence, 0, 1);
        my @body;
        my $start = $i + 1;
        for ($i++; $i < @lines; $i++) {
            last if $lines[$i] =~ /^ {0,3}\Q$c\E{${\ length $fence},}\s*$/;
            (my $b = $lines[$i]) =~ s/^ {0,$ind}//;
            push @body, $b;
        }
        push @blocks, [$start, dedent(@body)];
        $blank = 1;
        next;
    }
    if ($l =~ /^\s*$/) { $blank = 1; next; }
    my $ind = indent_of($l);
    if ($blank && $ind >= $list_w + 4) {
        my @body = ($l);
        my $start = $i + 1;
        while ($i + 1 < @lines && ($lines[$i + 1] =~ /^\s*$/ || indent_of($lines[$i + 1]) >= $list_w + 4)) {
            push @body, $lines[++$i];
        }
        push @blocks, [$start, dedent(@body)];
        $blank = 1;
        next;
    }
    if ($l =~ /^( *(?:[-*+]|\d{1,9}[.)]))( +)\S/) {
        $list_w = length($1) + (length($2) > 4 ? 1 : length($2));
    } elsif ($blank && $ind < $list_w) {
        $list_w = 0;
    }
    # Indented like a command, but taken as text of the list item above.
    push @faults, "line " . ($i + 1) . " reads as a command but comes out as text, not code: '$l'"
        if $blank && $ind >= 4 && $l =~ m{^\s*(?:sudo |scripts/|project1-cli|build[-\w]*/|cmake |\$ )};
    $blank = 0;
    push @prose, [$i + 1, $l];
}

for my $b (@blocks) {
    my ($n, $text) = @$b;
    next if $pre{$text};
    my ($first) = split /\n/, $text;
    push @faults, "code block at line $n does not come out verbatim in a <pre><code>: '$first'";
}

# Inline code: a span opened and closed on the same line by equal runs of
# backticks. One holding a command must come out as one <code> element.
for my $p (@prose) {
    my ($n, $l) = @$p;
    my @runs;
    # A backslash before a backtick makes it a plain character (outside code).
    while ($l =~ /((?<!\\)`+)/g) { push @runs, [pos($l) - length $1, length $1]; }
    for (my $r = 0; $r < @runs; $r++) {
        my ($at, $len) = @{ $runs[$r] };
        my ($close) = grep { $runs[$_][1] == $len } ($r + 1 .. $#runs);
        if (!defined $close) {
            # Left alone it pairs with a backtick further on, maybe on another
            # line, and turns the text between into code.
            push @faults, "a lone backtick at line $n: write the text as ``a code span`` with double backticks, or as \\`: '"
                . substr($l, $at > 20 ? $at - 20 : 0, 40) . "'";
            next;
        }
        my $end = $runs[$close][0];
        my $code = substr($l, $at + $len, $end - $at - $len);
        $code =~ s/^ (.*) $/$1/ if $code =~ /[^ ]/;
        # In a table row GitHub takes \| as the cell's |, also inside code.
        $code =~ s/\\\|/|/g if $l =~ /^\s*\|/;
        $r = $close;
        next if index($html, '<code>' . esc($code) . '</code>') >= 0;
        push @faults, "inline code at line $n does not come out as one <code>: `$code`";
    }
}

# Links and images to files of the tree.
(my $dir = $md) =~ s{/[^/]*$}{};
while ($html =~ /(?:href|src)="([^"]*)"/g) {
    my $target = unesc($1);
    next if $target =~ /^(?:[a-z][a-z0-9+.-]*:|#)/i;
    $target =~ s/[#?].*//;
    $target =~ s/%([0-9A-Fa-f]{2})/chr hex $1/ge;
    push @faults, "links to $target, which does not exist" unless -e "$dir/$target";
}

print "$_\n" for @faults;
exit(@faults ? 1 : 0);
