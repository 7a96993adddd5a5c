// The window on a port behind the real ser2net: "rfc2217://127.0.0.1:PORT"
// typed into COM port:, then Open, Set Data and Get Data as a person would.
// Skipped, saying so, where ser2net is not installed.
#include "apptest.h"

#include "app/qt/Unit1.h"
#include "ptypair.h"
#include "ser2netrig.h"
#include "tools/simmodule.h"

#include <QLineEdit>
#include <QPainter>

#include <unistd.h>

#include <algorithm>

namespace {

void typeInto(QLineEdit* edit, const QString& text)
{
    QTest::mouseClick(edit, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

void click(TForm1& form, const char* name)
{
    auto* button = form.findChild<QPushButton*>(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr) << name;
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntilIdle(form)) << name;
}

TEST(NetworkWindow, OpensAnRfc2217PortAndGetsTheData)
{
    if (Ser2netRig::programPath().empty())
        GTEST_SKIP() << "ser2net is not installed (Debian package ser2net; scripts/deps.sh installs it)";
    PtyPair pair;
    sim::Module module(::dup(pair.master()));
    module.start();
    Ser2netRig rig(pair.slavePath(), Ser2netRig::Accepter::Rfc2217);
    ASSERT_TRUE(rig.running()) << rig.error();

    TempDir links; // the port list's link folder: the test's own, empty
    serial::ComPort port{serial::Folders{.links = links.path()}};
    TForm1 form{port};
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 10000));
    RecordingHook hook;

    typeInto(form.Edit1, QString::fromStdString(rig.url()));
    click(form, "Button1");
    typeInto(form.Edit2, QStringLiteral("on the network"));
    click(form, "Button2");
    ASSERT_EQ(hook.messages.size(), 2u);
    EXPECT_EQ(hook.messages[0], information(Messages::kPortOpenOk));
    EXPECT_EQ(hook.messages[1], information(Messages::kDataSent));
    EXPECT_TRUE(QTest::qWaitFor([&] { return module.storedData() == std::optional<std::string>("on the network"); }, 10000));
    EXPECT_TRUE(form.Edit1->toolTip().contains(QStringLiteral("Open: ") + QString::fromStdString(rig.url())))
        << form.Edit1->toolTip().toStdString();

    MessageDialog::setHook({});
    const ModalWatcher watcher;
    click(form, "Button3");
    const SeenDialog& seen = watcher.seen();
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.icon, QMessageBox::Information);
    EXPECT_EQ(seen.text, QStringLiteral("on the network"));
    EXPECT_TRUE(seen.closedByOk);

    if (const QString path = screenshotPath("getdata-network.png"); !path.isEmpty()) {
        // The window, the message Get Data showed, and under them in full
        // what was typed (the box shows only the start of it).
        form.Edit1->setCursorPosition(0);
        const QImage window = form.grab().toImage();
        const int caption = form.fontMetrics().height() + 12;
        QImage both(window.width() + 16 + seen.image.width(), std::max(window.height(), seen.image.height()) + caption,
                    QImage::Format_RGB32);
        both.fill(form.palette().color(QPalette::Window).darker(115));
        QPainter painter(&both);
        painter.drawImage(0, 0, window);
        painter.drawImage(window.width() + 16, 0, seen.image);
        painter.setFont(form.font());
        painter.setPen(form.palette().color(QPalette::WindowText));
        painter.drawText(QRect(8, both.height() - caption, both.width() - 16, caption), Qt::AlignVCenter,
                         QStringLiteral("COM port: ") + form.Edit1->text());
        painter.end();
        EXPECT_TRUE(both.save(path)) << path.toStdString();
    }
}

} // namespace
