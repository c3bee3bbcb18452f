#pragma once

// The tool as the program builds it, on a given USB layer, with its window shown and every
// message box answered at once.

#include "bench_util.h"

#include "shell/dialogs.h"
#include "shell/usb_updater_tool.h"

#include <QMainWindow>

#include <memory>
#include <stdexcept>

namespace vk35r::bench {

class AnsweringDialogs final : public Dialogs {
public:
    QString open_file(QWidget*, const QString&, const QString&) override { return file; }
    void warning(QWidget*, const QString&, const QString&) override { ++boxes; }
    void error(QWidget*, const QString&, const QString&) override {
        ++boxes;
        ++errors;
    }
    void information(QWidget*, const QString&, const QString&) override { ++boxes; }

    QString file;
    int boxes = 0;
    int errors = 0;
};

struct ShownTool {
    explicit ShownTool(UsbLayer& usb)
        : window(std::make_unique<QMainWindow>()) {
        tool = new USBUpdaterTool(window.get(), usb, dialogs);
        show_and_wait(*window);
    }
    ~ShownTool() {
        window->close();
        tool->wait_for_run();
    }

    // Fails unless the last run ended with its one "Success" box.
    void check_success() const {
        if (dialogs.errors != 0 || dialogs.boxes != 1)
            throw std::runtime_error("the upgrade did not succeed");
    }

    AnsweringDialogs dialogs;
    std::unique_ptr<QMainWindow> window;
    USBUpdaterTool* tool = nullptr; // owned by the window
};

} // namespace vk35r::bench
