#include "base/user_text.h"
#include "shell/ui_thread.h"
#include "shell/usb_updater_tool.h"
#include "upgrade/failure_reason.h"
#include "upgrade/firmware_helper.h"

namespace vk35r {
namespace {

constexpr int kInterface = 0;
constexpr qsizetype kFrameOverhead = 24; // the two 12-byte frames beside the image

QString hex_address(std::uint8_t address) {
    return QStringLiteral("0x") + QString::number(address, 16);
}

} // namespace

void USBUpdaterTool::start_upgrade() {
    // The button is enabled again before the previous run has released its handle and
    // detected the device anew; a press in that window is ignored.
    if (run_active_)
        return;
    std::shared_ptr<DeviceHandle> handle = current_device();
    if (!handle) {
        view_.show_box(ToolView::Box::warning, _(QStringLiteral("Warning")),
                       _(QStringLiteral("Please connect the device first")));
        return;
    }
    if (!firmware_data || firmware_data->isEmpty()) {
        view_.show_box(ToolView::Box::warning, _(QStringLiteral("Warning")),
                       _(QStringLiteral("Please select a firmware file")));
        return;
    }
    view_.set_upgrade_enabled(false);
    if (worker_.joinable())
        worker_.join();
    run_device = std::move(handle);
    halted_endpoints.clear();
    run_image = *firmware_data;
    run_failure = FailureReason::none;
    run_active_ = true;
    view_.run_started();
    try {
        worker_ = start_worker([this] { do_upgrade(); });
    } catch (const std::exception& error) {
        // Without a worker the run fails at once, and ends here on the UI thread.
        end_run(report_run_failure(error));
    }
}

void USBUpdaterTool::do_upgrade() {
    QString outcome;
    try {
        try {
            outcome = run_main_block();
        } catch (const RunStopped&) {
            run_failure = FailureReason::stopped;
            outcome = _(QStringLiteral("Upgrade stopped: %1 of %2 bytes reached the device")
                            .arg(total_sent)
                            .arg(total_size));
            log_message(outcome);
        } catch (const std::exception& error) {
            outcome = report_run_failure(error);
        }
    } catch (const WindowClosed&) {
        // The window is gone: the run stops here and touches nothing more.
        run_active_ = false;
        emit run_finished();
        return;
    }
    end_run(outcome);
}

void USBUpdaterTool::note_failure(FailureReason reason) {
    if (run_failure == FailureReason::none)
        run_failure = reason;
}

// Reporting can fail in turn (an allocation, say): that failure is then reported in its place.
// Should that fail too, nothing is left that could report it, and the run goes on to its end.
QString USBUpdaterTool::report_run_failure(const std::exception& error) {
    note_failure(failure_reason_of(error));
    QString reported;
    const auto report = [&](const std::exception& failure) {
        reported = _(QStringLiteral("Upgrade failed: %1").arg(text_of(failure)));
        log_message(reported);
        show_box(ToolView::Box::error, _(QStringLiteral("Error")), reported);
    };
    try {
        report(error);
    } catch (const std::exception& again) {
        try {
            report(again);
        } catch (const std::exception&) {
        }
    }
    return reported;
}

void USBUpdaterTool::end_run(const QString& outcome) {
    run_outcome = outcome;
    try {
        ui_->run([&] { view_.run_ended(outcome); });
        run_end_steps();
    } catch (const WindowClosed&) {
        // The window is gone: the run stops here and touches nothing more.
    } catch (const std::exception&) {
        // The announcement failed, or an end step and then its report did; the run is over all
        // the same.
    }
    run_active_ = false;
    emit run_finished();
}

// A reply that did not come, or came cut short, is no answer; a whole one that differs is the
// unit's refusal.
bool USBUpdaterTool::reply_matches(const QByteArray& reply, const QByteArray& expected) {
    if (reply == expected)
        return true;
    note_failure(reply.size() < expected.size() ? FailureReason::no_answer
                                                : FailureReason::rejected);
    return false;
}

// Returns the outcome in the words of the log or of the box that reported it.
QString USBUpdaterTool::run_main_block() {
    DeviceHandle& handle = *run_device;
    run_verified = false;
    log_message(_(QStringLiteral("Preparing the upgrade environment...")));
    if (handle.kernel_driver_active(kInterface)) {
        try {
            handle.detach_kernel_driver(kInterface);
        } catch (const UsbFailure& error) {
            // On macOS detaching needs root or an entitlement, and the interface may well be
            // claimed without it: claiming it says so if not.
            if (host_platform != HostPlatform::macos)
                throw;
            log_message(_(QStringLiteral("Kernel driver not detached: %1").arg(text_of(error))));
        }
    }
    std::tie(in_ep, out_ep) = _auto_detect_endpoints();
    log_message(_(QStringLiteral("Auto detected endpoints: IN=%1, OUT=%2")
                      .arg(hex_address(in_ep), hex_address(out_ep))));
    handle.set_configuration();

    total_size = run_image.size() + kFrameOverhead;
    total_sent = 0;
    log_message(_(QStringLiteral("Start firmware upgrade, total size: %1 bytes").arg(total_size)));
    ui_->run([&] { view_.set_progress_total(total_size); });

    FirmwareHelper& frames = FirmwareHelper::get_instance();
    try {
        frames.init(run_image);
    } catch (const std::exception&) {
        note_failure(FailureReason::image);
        throw;
    }

    write_large_data(frames.get_cmd_head_flag());
    const QByteArray head_expected = frames.get_cmd_upgrade_head_response();
    if (!reply_matches(read_large_data(head_expected.size()), head_expected)) {
        const QString failed = _(QStringLiteral("Upgrade header verification failed"));
        log_message(failed);
        return failed;
    }
    log_message(_(QStringLiteral("Upgrade header verification successful")));

    write_large_data(frames.get_cmd_head_length());
    const QByteArray length_expected = frames.get_cmd_upgrade_length_response();
    if (!reply_matches(read_large_data(length_expected.size()), length_expected)) {
        const QString failed = _(QStringLiteral("Upgrade length verification failed"));
        log_message(failed);
        return failed;
    }
    log_message(_(QStringLiteral("Upgrade length verification successful")));

    write_large_data(frames.get_cmd_data_crc());
    const QByteArray data_expected = frames.get_cmd_upgrade_datacrc_response();
    const QString data_failed = _(QStringLiteral("Upgrade data verification failed"));
    run_verified = reply_matches(read_large_data(data_expected.size()), data_expected);
    log_message(run_verified ? _(QStringLiteral("Upgrade data verification successful"))
                             : data_failed);

    ui_->run([&] { view_.fill_progress(total_size); });
    log_message(_(QStringLiteral("Firmware upgrade completed!")));
    if (!run_verified)
        return data_failed;
    const QString succeeded = _(QStringLiteral("Firmware upgrade successful!"));
    show_box(ToolView::Box::information, _(QStringLiteral("Success")), succeeded);
    return succeeded;
}

// Each end step runs even when the one before it failed; a failure is logged and the run goes
// on to the next step.
void USBUpdaterTool::run_end_steps() {
    const auto end_step = [this](const QString& what, auto&& step) {
        try {
            step();
        } catch (const std::exception& error) {
            log_message(_(QStringLiteral("%1 failed: %2").arg(what, text_of(error))));
        }
    };
    end_step(QStringLiteral("Enabling Start Upgrade"),
             [this] { ui_->run([this] { view_.set_upgrade_enabled(true); }); });
    end_step(QStringLiteral("Releasing the device"), [this] {
        if (run_device)
            run_device->release();
    });
    run_device.reset();
    // The run's copies of the image go with it.
    run_image = QByteArray();
    FirmwareHelper::get_instance().clear();
    detect(true);
}

} // namespace vk35r
