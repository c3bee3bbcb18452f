#pragma once

// Answers the tool's dialogs in tests: the file dialog returns scripted paths, and every
// message box is recorded instead of shown.

#include "shell/dialogs.h"

#include <QString>

#include <deque>
#include <functional>
#include <vector>

namespace vk35r::testing {

struct Box {
    QString kind; // "warning", "error" or "information"
    QString title;
    QString text;
};

class ScriptedDialogs final : public Dialogs {
public:
    QString open_file(QWidget*, const QString& title, const QString& filters) override {
        file_dialog_title = title;
        file_dialog_filters = filters;
        ++file_dialogs;
        if (file_answers.empty())
            return {};
        QString answer = file_answers.front();
        file_answers.pop_front();
        return answer;
    }
    void warning(QWidget*, const QString& title, const QString& text) override {
        show({"warning", title, text});
    }
    void error(QWidget*, const QString& title, const QString& text) override {
        show({"error", title, text});
    }
    void information(QWidget*, const QString& title, const QString& text) override {
        show({"information", title, text});
    }

    // Paths the file dialog returns in turn; an empty one, or none left, is a cancel.
    std::deque<QString> file_answers;
    QString file_dialog_title;
    QString file_dialog_filters;
    int file_dialogs = 0;

    // Boxes in the order shown. `while_shown` runs while a box is up, as a user would act then.
    std::vector<Box> boxes;
    std::function<void(const Box&)> while_shown;

private:
    void show(Box box) {
        boxes.push_back(box);
        if (while_shown)
            while_shown(box);
    }
};

} // namespace vk35r::testing
