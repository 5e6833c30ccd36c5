// mail_server_dialog.h - the open dialog in which the administrator locates
// the mail server's application when the preferences name none.
//
// The dialog's title is its instruction; since a window manager may show no
// title, the instruction stands inside the dialog too, above the folder view.
// It starts in the given folder and lists folders and application files only
// (Setup::IsApplicationFile: a fork with the 'vers' resource, or executable);
// a typed name of any other file is refused with a short message, and the
// dialog stays. GUI thread only.
#pragma once

#include <QString>

#include <filesystem>
#include <optional>

class QFileDialog;
class QWidget;

namespace ui {

/// The dialog's title and instruction.
inline constexpr const char* kLocateMailServer = "Please locate the EIMS Server X application...";

/// The message that refuses a file that is no application (%1: its path).
inline constexpr const char* kNotAnApplication = "%1 is not an application. Please choose the mail server's application.";

/// Whether the dialog offers the file.
bool IsApplication(const QString& file);

/// Makes the dialog (named "FindEIMSApp"), starting in `folder`; the caller
/// runs it and owns it.
QFileDialog* MakeMailServerDialog(const QString& folder, QWidget* parent = nullptr);

/// Runs the dialog modally; the chosen file, or nothing when it was cancelled.
std::optional<std::filesystem::path> LocateMailServer(const QString& folder);

}  // namespace ui
