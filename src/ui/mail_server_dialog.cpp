// mail_server_dialog.cpp - the open dialog that locates the mail server.
#include "ui/mail_server_dialog.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

#include <memory>
#include <tuple>
#include <vector>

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

}  // namespace

QFileDialog* MakeMailServerDialog(const QString& folder, QWidget* parent) {
  const QString instruction = QString::fromLatin1(kLocateMailServer);
  auto* dialog = new QFileDialog(parent, instruction, folder);
  dialog->setObjectName(QStringLiteral("FindEIMSApp"));
  dialog->setFileMode(QFileDialog::ExistingFile);
  // Qt's own dialog: the instruction goes into its layout.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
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
