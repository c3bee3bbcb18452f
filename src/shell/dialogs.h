#pragma once

#include <QString>

class QWidget;

namespace vk35r {

// The modal dialogs the tool shows. Production uses the platform's real ones; tests answer
// them through their own implementation.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The chosen path, or an empty string when the user cancelled.
    virtual QString open_file(QWidget* parent, const QString& title, const QString& filters) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
};

class QtDialogs final : public Dialogs {
public:
    QString open_file(QWidget* parent, const QString& title, const QString& filters) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
};

} // namespace vk35r
