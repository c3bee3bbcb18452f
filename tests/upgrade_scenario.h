#pragma once

// Pieces shared by the upgrade run tests: images with distinct byte ranges, the bytes a correct
// run puts on the wire, image files loaded through "Browse...", and readable records of the
// device's calls and the boxes shown.

#include "tool_fixture.h"
#include "upgrade/firmware_helper.h"

#include <QFile>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <future>

namespace vk35r::testing {

// An image whose header flag, length and check sum all differ from one another, so that a
// reply compared with the wrong range cannot match by chance.
inline QByteArray image_of(qsizetype size, int seed = 1) {
    QByteArray image(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        image[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return image;
}

inline QByteArray command_header(char step) {
    return QByteArray("\x1f\x1b\x1f\x00\x00\x01\xf0", 7) + step;
}

// The three frames of a run for `image`, in the order they go out.
inline QByteArray wire_for(const QByteArray& image) {
    return command_header(0) + image.first(4) + command_header(1) + image.sliced(4, 4) +
           command_header(2) + image.sliced(8);
}

// Firmware files in a directory of their own, removed with it.
class ImageFiles {
public:
    QString write(const QByteArray& content) {
        const QString path = dir_.filePath(QStringLiteral("image%1.bin").arg(++count_));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write the test image %s", qPrintable(path));
        return path;
    }

private:
    QTemporaryDir dir_;
    int count_ = 0;
};

// The user picks `path` through "Browse...".
inline void browse(ToolFixture& fixture, const QString& path) {
    fixture.dialogs.file_answers.push_back(path);
    fixture.tool->browse_btn->click();
}

inline QStringList calls_of(const FakeDevice& device) {
    QStringList calls;
    for (const std::string& call : device.calls())
        calls.append(QString::fromStdString(call));
    return calls;
}

inline QString box_text(const Box& box) {
    return box.kind + QLatin1Char('|') + box.title + QLatin1Char('|') + box.text;
}

inline QStringList boxes_of(const ScriptedDialogs& dialogs) {
    QStringList boxes;
    for (const Box& box : dialogs.boxes)
        boxes.append(box_text(box));
    return boxes;
}

// After a run, no copy of the image is left but the tool's own `firmware_data`: the run's
// image and the frame builder's image and frames are given back.
template <typename Fixture> bool run_copies_released(const Fixture& fixture) {
    const FirmwareHelper& frames = FirmwareHelper::get_instance();
    for (const QByteArray& kept :
         {frames.get_cmd_head_flag(), frames.get_cmd_head_length(), frames.get_cmd_data_crc(),
          frames.get_cmd_upgrade_head_response(), frames.get_cmd_upgrade_length_response(),
          frames.get_cmd_upgrade_datacrc_response(), fixture.tool->run_image})
        if (!kept.isEmpty())
            return false;
    return !fixture.tool->firmware_data || fixture.tool->firmware_data->isDetached();
}

// Lets a stalled bulk call go on when the test leaves, also when it fails before it does so
// itself; the tool waits for its worker when it is destroyed. Declare it after the fixture.
class StallRelease {
public:
    explicit StallRelease(std::shared_ptr<FakeDevice> device)
        : device_(std::move(device)) {}
    ~StallRelease() { device_->release_stall(); }
    StallRelease(const StallRelease&) = delete;
    StallRelease& operator=(const StallRelease&) = delete;

private:
    std::shared_ptr<FakeDevice> device_;
};

// Holds the thread that waits on it until the test opens it, at the latest when the test
// leaves. Declare it after the fixture.
class Gate {
public:
    Gate()
        : opened_(promise_.get_future().share()) {}
    ~Gate() { open(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void wait() const { opened_.wait(); }
    void open() {
        if (!open_) {
            open_ = true;
            promise_.set_value();
        }
    }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_;
    bool open_ = false;
};

} // namespace vk35r::testing
