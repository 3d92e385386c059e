#include "DesktopNotice.h"

#include <QDBusMessage>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

void NotifyDesktop(const QDBusConnection& bus, const QString& appName, const QString& icon,
                   const QString& summary, const QString& body) {
    if (!bus.isConnected())
        return;
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    notify.setAutoStartService(false);
    notify << appName << uint(0) << icon << summary << body << QStringList() << QVariantMap()
           << int(-1);
    // No reply is waited for: the bus may be slow or the service gone.
    bus.send(notify);
}

QDBusConnection SessionBusIfAny() {
    // Without an address libdbus would try to launch a bus of its own
    // through X11, which can take its time.
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (address.isEmpty() &&
        (runtime.isEmpty() || !QFileInfo(QString::fromLocal8Bit(runtime) + "/bus").exists()))
        return QDBusConnection(QStringLiteral("qbxshare-no-bus"));
    return QDBusConnection::sessionBus();
}
