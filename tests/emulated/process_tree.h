#pragma once

#include <QDir>
#include <QFile>
#include <QList>
#include <QMultiMap>

#include <sys/types.h>

// The processes below `root`, children first found first, as /proc shows them now.
inline QList<pid_t> descendants(pid_t root) {
    QMultiMap<pid_t, pid_t> children;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!number || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold anything but the last ')'.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            children.insert(pid_t(fields[1].toInt()), pid);
    }
    QList<pid_t> found{root};
    for (qsizetype next = 0; next < found.size(); ++next)
        found.append(children.values(found[next]));
    found.removeFirst();
    return found;
}
