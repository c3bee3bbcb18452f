#pragma once

// The built executable run under emulated-device-run with no display, for the tests of its
// command line.

#include "protocol_frames.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

namespace vk35r::emulated::testing {

// A paced run of 1 MiB at most, under load.
inline constexpr int kRunLimitMs = 90000;
// A stopped run ends after the transfer in progress (at most one time-out, 1 s) and the end
// steps; a tool still running well after that hangs.
inline constexpr int kHangLimitMs = 10000;
inline const QString kImageName = QStringLiteral("image.bin");

inline QStringList without_display() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    return environment.toStringList();
}

inline bool write_file(const QString& path, const Bytes& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) ==
               qint64(bytes.size());
}

inline Bytes read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    return Bytes(bytes.begin(), bytes.end());
}

struct Run {
    int status = -1;
    QString out;
    QString err;
    Bytes wire; // what the first device received
};

// The tool and the emulated devices for one test: a directory for the image and the wire.
struct Bench {
    QTemporaryDir directory;

    QString path(const QString& name) const { return directory.filePath(name); }
    QString wire_path() const { return path(QStringLiteral("wire.bin")); }
    // What the nth device on the bus (from 1) received.
    Bytes wire(int device) const {
        return read_file(device == 1 ? wire_path()
                                     : wire_path() + QStringLiteral(".%1").arg(device));
    }

    // Starts the tool with `arguments` ("IMAGE" stands for the image's path) under the launcher
    // with its `knobs`, with no display in the environment.
    void start(QProcess& process, const QStringList& knobs, QStringList arguments) const {
        arguments.replaceInStrings(QStringLiteral("IMAGE"), path(kImageName));
        process.setEnvironment(without_display());
        process.start(QStringLiteral(VK35R_EMULATED_DEVICE_RUN),
                      knobs +
                          QStringList{QStringLiteral("--wire=") + wire_path(), QStringLiteral("--"),
                                      QStringLiteral(VK35R_UPGRADE_EXECUTABLE)} +
                          arguments);
    }

    static Run finish(QProcess& process, int limit_ms) {
        Run run;
        if (!process.waitForFinished(limit_ms) || process.exitStatus() != QProcess::NormalExit) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        run.status = process.exitCode();
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    Run run(const QStringList& knobs, const QStringList& arguments) const {
        QProcess process;
        start(process, knobs, arguments);
        Run result = finish(process, kRunLimitMs);
        result.wire = read_file(wire_path());
        return result;
    }
};

// Reads the output of `process` into `output` until `pattern` matches it; false when it did not
// within the limit.
inline bool read_until(QProcess& process, QByteArray& output, const QRegularExpression& pattern) {
    while (!pattern.match(QString::fromUtf8(output)).hasMatch() &&
           process.waitForReadyRead(kRunLimitMs))
        output += process.readAllStandardOutput();
    return pattern.match(QString::fromUtf8(output)).hasMatch();
}

inline QByteArray describe(const Run& run) {
    return "status " + QByteArray::number(run.status) + ", output:\n" + run.out.toUtf8() +
           "errors:\n" + run.err.toUtf8();
}

// The messages of the log lines in `text`. A message that begins with a line break goes on in a
// line without a time stamp, as in the window's log.
inline QStringList messages(const QString& text) {
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    QStringList result;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        result.append(stamp.match(line).hasMatch() ? line.mid(11)
                                                   : QStringLiteral("<unstamped> ") + line);
    return result;
}

} // namespace vk35r::emulated::testing
