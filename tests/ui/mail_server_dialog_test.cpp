// mail_server_dialog_test.cpp - the dialog that locates the mail server at a
// first start: its instruction inside it, the file chosen, a cancel.
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScopeGuard>
#include <QTimer>

#include <optional>

#include "ui/mail_server_dialog.h"
#include "ui_fixture.h"

namespace uitest {
namespace {

using MailServerDialogTest = UiTest;

/// Runs `answer` on the dialog once it is shown modally.
void WhenShown(const std::function<void(QFileDialog*)>& answer) {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    answer(dialog);
  });
  poll->start(20);
}

TEST_F(MailServerDialogTest, TheInstructionStandsAboveTheFilesAndTheChosenFileComesBack) {
  const fs::path server = home / "server";
  fs::create_directories(server);
  const fs::path application = server / "EIMS Server X";
  ASSERT_TRUE(platform::WriteFileAtomic(application, "application"));

  bool answered = false;
  WhenShown([&](QFileDialog* dialog) {
    answered = true;
    // A failed check below still ends the dialog.
    const auto cancel = qScopeGuard([dialog] { if (dialog->isVisible()) dialog->reject(); });
    EXPECT_EQ(dialog->objectName(), "FindEIMSApp");
    EXPECT_EQ(dialog->windowTitle(), "Please locate the EIMS Server X application...");
    auto* instruction = dialog->findChild<QLabel*>("LocateInstruction");
    ASSERT_NE(instruction, nullptr);
    EXPECT_TRUE(instruction->isVisible());
    EXPECT_EQ(instruction->text(), "Please locate the EIMS Server X application...");
    // Above everything else of the dialog: the folder box, the file list.
    const int bottom = instruction->mapTo(dialog, QPoint(0, instruction->height())).y();
    for (QWidget* other : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (other == instruction || !other->isVisible()) continue;
      EXPECT_GE(other->y(), bottom) << other->metaObject()->className() << " " << other->objectName().toStdString();
    }
    auto* files = dialog->findChild<QListView*>("listView");
    ASSERT_NE(files, nullptr);
    EXPECT_GT(files->mapTo(dialog, QPoint(0, 0)).y(), instruction->mapTo(dialog, QPoint(0, 0)).y());
    QTest::qWait(100);  // the folder's files listed
    SaveScreenshot(*dialog, "mail_server_dialog");
    // The administrator types the application's name and opens it.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromStdString(application.filename().string()));
    QMetaObject::invokeMethod(dialog, "accept");  // as its Open button does
  });
  const std::optional<fs::path> chosen = ui::LocateMailServer(QString::fromStdString(server.string()));
  EXPECT_TRUE(answered);
  EXPECT_EQ(chosen, application);

  WhenShown([](QFileDialog* dialog) { dialog->reject(); });
  EXPECT_EQ(ui::LocateMailServer(QString::fromStdString(server.string())), std::nullopt) << "cancelled";
}

}  // namespace
}  // namespace uitest
