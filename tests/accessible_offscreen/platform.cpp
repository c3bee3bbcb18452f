// A windowing platform for tests that draws into memory, as Qt's "offscreen" platform does, and
// that has an accessibility layer, which "offscreen" lacks: there QAccessible is never active,
// so no accessibility event reaches a handler. Here the layer is always active, and the events
// go to the handler that a test installs with QAccessible::installUpdateHandler.
//
// A test links this library and selects the platform by its key, "accessible-offscreen".

#include <QImage>
#include <QStringList>
#include <QtGui/private/qgenericunixeventdispatcher_p.h>
#include <QtGui/private/qgenericunixfontdatabase_p.h>
#include <QtPlugin>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformbackingstore.h>
#include <qpa/qplatformintegration.h>
#include <qpa/qplatformintegrationplugin.h>
#include <qpa/qplatformscreen.h>
#include <qpa/qplatformtheme.h>
#include <qpa/qplatformwindow.h>
#include <qpa/qwindowsysteminterface.h>

namespace {

class Screen : public QPlatformScreen {
public:
    QRect geometry() const override { return {0, 0, 1920, 1200}; }
    int depth() const override { return 32; }
    QImage::Format format() const override { return QImage::Format_ARGB32_Premultiplied; }
};

// A shown window is at once the active one, as with a window manager that gives new windows
// the focus; keyboard tests need an active window.
class Window : public QPlatformWindow {
public:
    using QPlatformWindow::QPlatformWindow;

    void setVisible(bool visible) override {
        QPlatformWindow::setVisible(visible);
        if (visible && !(window()->flags() & Qt::WindowDoesNotAcceptFocus))
            requestActivateWindow();
    }
    void requestActivateWindow() override {
        QWindowSystemInterface::handleWindowActivated(window(), Qt::ActiveWindowFocusReason);
    }
    // There is no window manager to pass the size hints to.
    void propagateSizeHints() override {}
};

class BackingStore : public QPlatformBackingStore {
public:
    using QPlatformBackingStore::QPlatformBackingStore;

    QPaintDevice* paintDevice() override { return &image_; }
    void flush(QWindow*, const QRegion&, const QPoint&) override {}
    void resize(const QSize& size, const QRegion&) override {
        if (image_.size() != size)
            image_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
    }
    QImage toImage() const override { return image_; }

private:
    QImage image_;
};

// The widget style of "offscreen".
class Theme : public QPlatformTheme {
public:
    QVariant themeHint(ThemeHint hint) const override {
        if (hint == StyleNames)
            return QStringList{QStringLiteral("Fusion")};
        return QPlatformTheme::themeHint(hint);
    }
};

class Integration : public QPlatformIntegration {
public:
    void initialize() override {
        QWindowSystemInterface::handleScreenAdded(new Screen);
        accessibility_.setActive(true);
    }
    QPlatformWindow* createPlatformWindow(QWindow* window) const override {
        return new Window(window);
    }
    QPlatformBackingStore* createPlatformBackingStore(QWindow* window) const override {
        return new BackingStore(window);
    }
    QAbstractEventDispatcher* createEventDispatcher() const override {
        return createUnixEventDispatcher();
    }
    QPlatformFontDatabase* fontDatabase() const override { return &fonts_; }
    QStringList themeNames() const override { return {QStringLiteral("accessible-offscreen")}; }
    QPlatformTheme* createPlatformTheme(const QString&) const override { return new Theme; }
    QPlatformAccessibility* accessibility() const override { return &accessibility_; }

private:
    mutable QGenericUnixFontDatabase fonts_;
    mutable QPlatformAccessibility accessibility_;
};

} // namespace

class AccessibleOffscreenPlugin : public QPlatformIntegrationPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QPlatformIntegrationFactoryInterface_iid FILE "platform.json")

public:
    QPlatformIntegration* create(const QString&, const QStringList&) override {
        return new Integration;
    }
};

#include "platform.moc"
