#!/usr/bin/perl
# man_check.pl PAGE.1 PAGE.txt: every line of the page's examples (.EX ...
# .EE) comes out of groff (PAGE.txt, plain text) as typed, so that it can be
# copied. Prints one line per fault and exits 1 if there was any.
use strict;
use warnings;

my ($page, $txt) = @ARGV;
open(my $fh, '<:encoding(UTF-8)', $page) or die "$page: $!\n";
my @src = <$fh>;
close $fh;
open($fh, '<:encoding(UTF-8)', $txt) or die "$txt: $!\n";
my %out;
while (<$fh>) { chomp; s/^\s+//; s/\s+$//; $out{$_} = 1; }
close $fh;
binmode STDOUT, ':encoding(UTF-8)';

my @faults;
my $in = 0;
for my $i (0 .. $#src) {
    my $l = $src[$i];
    chomp $l;
    if ($l =~ /^\.EX\b/) { $in = 1; next; }
    if ($l =~ /^\.EE\b/) { $in = 0; next; }
    next unless $in && $l !~ /^\./;
    # What the reader should see: roff's escapes for -, \, ' and " resolved.
    (my $want = $l) =~ s/\\-/-/g;
    $want =~ s/\\\(aq/'/g;
    $want =~ s/\\\(dq/"/g;
    $want =~ s/\\e/\\/g;
    $want =~ s/\\&//g;
    next if $want =~ /\\/ && $l =~ /\\f/;    # font changes: not a literal line
    $want =~ s/^\s+//;
    $want =~ s/\s+$//;
    next if $want eq '';
    push @faults, "example line " . ($i + 1) . " comes out changed: '$want'" unless $out{$want};
}
print "$_\n" for @faults;
exit(@faults ? 1 : 0);
