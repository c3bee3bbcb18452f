#pragma once

#include <QString>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

// Standard output and error of this process go to files while it lives.
class CapturedOutput {
public:
    CapturedOutput() {
        std::fflush(nullptr);
        for (const int fd : {1, 2}) {
            saved_[fd - 1] = dup(fd);
            files_[fd - 1].open();
            dup2(files_[fd - 1].handle(), fd);
        }
    }
    ~CapturedOutput() { restore(); }

    // Standard output and error, once restored.
    QString out() {
        restore();
        files_[0].seek(0);
        return QString::fromUtf8(files_[0].readAll());
    }
    QString err() {
        restore();
        files_[1].seek(0);
        return QString::fromUtf8(files_[1].readAll());
    }

private:
    void restore() {
        std::fflush(nullptr);
        for (const int fd : {1, 2})
            if (saved_[fd - 1] >= 0) {
                dup2(saved_[fd - 1], fd);
                close(saved_[fd - 1]);
                saved_[fd - 1] = -1;
            }
    }

    int saved_[2] = {-1, -1};
    QTemporaryFile files_[2];
};
