// mail_server_dialog.h - the open dialog in which the administrator locates
// the mail server's application when the preferences name none.
//
// The dialog's title is its instruction; since a window manager may show no
// title, the instruction stands inside the dialog too, above the folder view.
// It starts in the given folder and shows every file. GUI thread only.
#pragma once

#include <QString>

#include <filesystem>
#include <optional>

class QFileDialog;
class QWidget;

namespace ui {

/// The dialog's title and instruction.
inline constexpr const char* kLocateMailServer = "Please locate the EIMS Server X application...";

/// Makes the dialog (named "FindEIMSApp"), starting in `folder`; the caller
/// runs it and owns it.
QFileDialog* MakeMailServerDialog(const QString& folder, QWidget* parent = nullptr);

/// Runs the dialog modally; the chosen file, or nothing when it was cancelled.
std::optional<std::filesystem::path> LocateMailServer(const QString& folder);

}  // namespace ui
