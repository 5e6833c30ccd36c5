// mail_server_dialog.cpp - the open dialog that locates the mail server.
#include "ui/mail_server_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QLabel>
#include <QSortFilterProxyModel>

#include <memory>
#include <tuple>
#include <vector>

#include "app/pipeline.h"
#include "ui/placement.h"

namespace ui {

namespace {

/// Puts the label in a row of its own above everything else of the grid.
void PutOnTop(QGridLayout* grid, QLabel* label) {
  struct Place {
    QLayoutItem* item;
    int row, column, rowSpan, columnSpan;
  };
  std::vector<Place> places;
  while (grid->count() > 0) {
    Place place{nullptr, 0, 0, 0, 0};
    grid->getItemPosition(0, &place.row, &place.column, &place.rowSpan, &place.columnSpan);
    place.item = grid->takeAt(0);
    places.push_back(place);
  }
  const int columns = grid->columnCount();
  for (const Place& place : places) {
    grid->addItem(place.item, place.row + 1, place.column, place.rowSpan, place.columnSpan);
  }
  grid->addWidget(label, 0, 0, 1, columns);
}

/// Lists folders and application files only.
class ApplicationsOnly final : public QSortFilterProxyModel {
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (files == nullptr) return true;
    const QModelIndex index = files->index(row, 0, parent);
    return files->isDir(index) || IsApplication(files->filePath(index));
  }
};

/// The dialog: a chosen file that is no application is refused, with a word
/// why, and the dialog stays for another choice.
class MailServerDialog final : public QFileDialog {
 public:
  MailServerDialog(QWidget* parent, const QString& caption, const QString& folder)
      : QFileDialog(parent, caption, folder) {}

  void accept() override {
    const QStringList chosen = selectedFiles();
    if (chosen.size() == 1) {
      const QFileInfo file(chosen.first());
      if (file.exists() && !file.isDir() && !IsApplication(file.filePath())) {
        ShowMessage(this, QMessageBox::Warning, QStringLiteral("NotAnApplication"),
                    QString::fromLatin1(kNotAnApplication).arg(QDir::toNativeSeparators(file.filePath())));
        return;
      }
    }
    QFileDialog::accept();
  }
};

}  // namespace

bool IsApplication(const QString& file) { return Setup::IsApplicationFile(file.toStdString()); }

QFileDialog* MakeMailServerDialog(const QString& folder, QWidget* parent) {
  const QString instruction = QString::fromLatin1(kLocateMailServer);
  auto* dialog = new MailServerDialog(parent, instruction, folder);
  dialog->setObjectName(QStringLiteral("FindEIMSApp"));
  dialog->setFileMode(QFileDialog::ExistingFile);
  // Qt's own dialog: the instruction goes into its layout, the filter into
  // its model.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setOption(QFileDialog::HideNameFilterDetails);
  dialog->setNameFilter(QStringLiteral("Applications (*)"));
  dialog->setProxyModel(new ApplicationsOnly(dialog));
  auto* label = new QLabel(instruction, dialog);
  label->setObjectName(QStringLiteral("LocateInstruction"));
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
    PutOnTop(grid, label);
  } else if (dialog->layout() != nullptr) {
    dialog->layout()->addWidget(label);
  }
  return dialog;
}

std::optional<std::filesystem::path> LocateMailServer(const QString& folder) {
  const std::unique_ptr<QFileDialog> dialog(MakeMailServerDialog(folder));
  if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return std::nullopt;
  return std::filesystem::path(dialog->selectedFiles().first().toStdString());
}

}  // namespace ui
