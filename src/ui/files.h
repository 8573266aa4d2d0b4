// Sending a local file to the other side of a session, from the host toolbar and the remote
// session window alike: the file chooser, the progress dialog and the result.
#pragma once

#include <QDialog>
#include <QProgressBar>
#include <QWidget>

#include <functional>
#include <string>

#include "filexfer/receiver.h"

namespace tovi::ui {

// Sends one local file: SendFile of a host session or of a viewer connection. `done` is
// called exactly once, possibly before the call returns.
using SendFunc = std::function<void(const std::string& path, filexfer::SendProgress progress,
                                    filexfer::SendDone done)>;

// Lets the user pick a file over `window` and sends it; a cancelled choice does nothing.
void sendFileDialog(QWidget* window, SendFunc send);
// Sends `path` with a progress dialog "Отправка файла" over `window`, which hides when the
// transfer ends; the result is shown in a message. Returns the progress dialog.
QDialog* sendChosenFile(QWidget* window, const SendFunc& send, const std::string& path);
// The "Файлы из буфера…" action: this platform cannot take files from the clipboard, so it
// only says so.
void sendClipboardFiles(QWidget* window, const SendFunc& send);

}  // namespace tovi::ui
