// mail_server_dialog_test.cpp - the dialog that locates the mail server at a
// first start: its instruction inside it, the file chosen, a cancel, and the
// applications-only filter.
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScopeGuard>
#include <QTimer>

#include <optional>

#include <QMessageBox>
#include <QSortFilterProxyModel>

#include "app_fixture.h"
#include "platform/fork_store.h"
#include "platform/resource_file.h"
#include "ui/mail_server_dialog.h"

namespace uitest {
namespace {

using MailServerDialogTest = UiTest;

TEST_F(MailServerDialogTest, TheInstructionStandsAboveTheFilesAndTheChosenFileComesBack) {
  const fs::path server = home / "server";
  fs::create_directories(server);
  const fs::path application = server / "EIMS Server X";
  // An executable shell script stands in for the mail server's application, since the dialog and
  // ui::IsApplication both accept an executable file.
  ASSERT_TRUE(platform::WriteFileAtomic(application, "#!/bin/sh\n", 0755));  // an executable file

  bool answered = false;
  // The handler answers the QFileDialog that ui::LocateMailServer opens; `answered` lets the test
  // fail if no such dialog ever appeared.
  const auto answering = WhenShown<QFileDialog>([&](QFileDialog* dialog) {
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
    // The file list fills after the dialog shows, so the short wait lets the screenshot include
    // the folder's files.
    QTest::qWait(100);  // the folder's files listed
    SaveScreenshot(*dialog, "mail_server_dialog");
    // The administrator types the application's name and opens it.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromStdString(application.filename().string()));
    // Accepting with only the bare file name typed must still make ui::LocateMailServer return the
    // file's full path inside `server`.
    QMetaObject::invokeMethod(dialog, "accept");  // as its Open button does
  });
  const std::optional<fs::path> chosen = ui::LocateMailServer(QString::fromStdString(server.string()));
  EXPECT_TRUE(answered);
  EXPECT_EQ(chosen, application);

  // A second handler rejects at once, which must make ui::LocateMailServer return std::nullopt
  // rather than any path.
  const auto cancelling = WhenShown<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
  EXPECT_EQ(ui::LocateMailServer(QString::fromStdString(server.string())), std::nullopt) << "cancelled";
}

/// The names the dialog lists in its folder, once listed.
QStringList Listed(QFileDialog* dialog) {
  // Reads the rows under the view's root index (the folder being shown) and sorts them, so the
  // comparison does not depend on the model's order; a missing view or model gives an empty list.
  auto* files = dialog->findChild<QListView*>("listView");
  QStringList names;
  if (files == nullptr || files->model() == nullptr) return names;
  const QModelIndex root = files->rootIndex();
  for (int row = 0; row < files->model()->rowCount(root); ++row) {
    names << files->model()->index(row, 0, root).data().toString();
  }
  names.sort();
  return names;
}

TEST_F(MailServerDialogTest, OnlyApplicationsAreOfferedAndATypedOtherFileIsRefused) {
  const fs::path server = home / "server";
  ASSERT_EQ(StandIn({"init", server.string()}).exitStatus, 0);  // "EIMS Server X" with its 'vers' fork
  // This file has an execute bit but its text is no program, so ui::IsApplication must refuse it.
  ASSERT_TRUE(platform::WriteFileAtomic(server / "hostname", "vm\n", 0755));  // an execute bit, no program
  ASSERT_TRUE(platform::WriteFileAtomic(server / "tool", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(platform::WriteFileAtomic(server / "notes.txt", "not a program", 0644));
  // A fork without 'vers' makes no application either.
  ASSERT_TRUE(platform::WriteFileAtomic(server / "envelope", "data", 0644));
  // This fork holds only a 'STR ' resource, so the file still lacks a 'vers' resource.
  platform::ResourceFile other;
  other.Add({"STR ", 128, "", 0, "text"});
  ASSERT_TRUE(platform::WriteResourceFork(server / "envelope", other));

  struct Case {
    const char* file;
    bool application;
  };
  // The expected answer of ui::IsApplication for each entry, including a folder and a path that
  // does not exist; both must be refused.
  for (const Case& c : {Case{"EIMS Server X", true}, Case{"tool", true}, Case{"hostname", false},
                        Case{"notes.txt", false}, Case{"envelope", false}, Case{"Mail Folder", false},
                        Case{"no such file", false}}) {
    EXPECT_EQ(ui::IsApplication(QString::fromStdString((server / c.file).string())), c.application) << c.file;
  }

  QStringList refusals;
  QStringList listed;
  const auto answering = WhenShown<QFileDialog>([&](QFileDialog* dialog) {
    const auto cancel = qScopeGuard([dialog] { if (dialog->isVisible()) dialog->reject(); });
    EXPECT_EQ(dialog->nameFilters(), QStringList{"Applications (*)"});
    (void)QTest::qWaitFor(
        [&] { return (listed = Listed(dialog)) == QStringList({"EIMS Server X", "Mail Folder", "tool"}); }, 10000);
    SaveScreenshot(*dialog, "mail_server_dialog_applications");
    // A typed path to another file: refused with a word, the dialog stays.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    // The refusal box blocks inside accept, so a timer owned by the dialog checks every 10 ms for
    // a visible modal QMessageBox other than the dialog, records its name and text, and accepts
    // it; the timer is destroyed along with the dialog.
    auto* answer = new QTimer(dialog);
    QObject::connect(answer, &QTimer::timeout, [&refusals, dialog] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || box == static_cast<QWidget*>(dialog) || !box->isVisible()) return;
      refusals << box->objectName() + ": " + box->text();
      SaveScreenshot(*box, "mail_server_not_an_application");
      box->accept();
    });
    answer->start(10);
    name->setText(QString::fromStdString((server / "hostname").string()));
    QMetaObject::invokeMethod(dialog, "accept");
    // A refused file must not close the dialog; only the next, valid choice may end it.
    EXPECT_TRUE(dialog->isVisible()) << "the dialog stays for another choice";
    name->setText(QString::fromStdString((server / "EIMS Server X").string()));
    QMetaObject::invokeMethod(dialog, "accept");
  });
  const std::optional<fs::path> chosen = ui::LocateMailServer(QString::fromStdString(server.string()));
  EXPECT_EQ(listed, QStringList({"EIMS Server X", "Mail Folder", "tool"})) << "folders and applications only";
  EXPECT_EQ(chosen, server / "EIMS Server X");
  // Exactly one refusal is expected: the one for the non-program file, and none for the accepted
  // application.
  EXPECT_EQ(refusals, QStringList{"NotAnApplication: " + QString::fromStdString((server / "hostname").string()) +
                                  " is not an application. Please choose the mail server's application."});
}

}  // namespace
}  // namespace uitest
