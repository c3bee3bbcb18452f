#include "platform/process_guards.h"
#include "shell/command_line_main.h"
#include "shell/dialogs.h"
#include "shell/display_check.h"
#include "shell/usb_updater_tool.h"
#include "usb_link/libusb_layer.h"

#include <QApplication>
#include <QIcon>
#include <QMainWindow>

#include <cstdlib>
#include <optional>

int main(int argc, char* argv[]) {
    vk35r::apply_process_guards();
    if (const std::optional<int> status = vk35r::run_command_line(argc, argv))
        return *status;

    // Wayland compositors find the desktop entry, and with it the icon, by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral(VK35R_APP_ID));
    vk35r::DisplayCheck display_check;
    QApplication app(argc, argv);
    display_check.connected();
    QMainWindow window;

    // The icon is optional: a missing or unreadable file leaves the window without one.
    const QIcon icon(QStringLiteral("app.ico"));
    if (!icon.availableSizes().isEmpty())
        window.setWindowIcon(icon);

    vk35r::LibusbLayer usb;
    vk35r::QtDialogs dialogs;
    vk35r::USBUpdaterTool tool(&window, usb, dialogs);
    window.show();
    const int status = QApplication::exec();

    // A run still in progress must not keep the process alive, and its worker must not race
    // with the destruction of the window and the controller: leave without running destructors.
    if (tool.run_active())
        std::_Exit(status);
    return status;
}
