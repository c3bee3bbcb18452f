#pragma once

#include <QtGlobal>

namespace vk35r {

// Guards the construction of the application object of the window. Where no display can be
// reached the toolkit would abort; instead the process says so in one line on standard error
// and ends with status 1. Messages the toolkit gives while it connects are held back and passed
// on only once the connection stands, so that a failure shows that one line alone.
//
// Construct it right before the application object, and call connected() right after.
class DisplayCheck {
public:
    DisplayCheck();
    // Passes the held messages on and lets later ones through as before.
    void connected();
    DisplayCheck(const DisplayCheck&) = delete;
    DisplayCheck& operator=(const DisplayCheck&) = delete;

private:
    QtMessageHandler previous_;
};

} // namespace vk35r
