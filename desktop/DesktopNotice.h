// Desktop notifications (org.freedesktop.Notifications) for a window that is
// not in front when something it was busy with ends.
#pragma once

#include <QDBusConnection>
#include <QString>

// Sends the notice and returns at once: the answer, or the error of a bus
// without the service, is never waited for. Nothing when there is no bus,
// and no service is started for it.
void NotifyDesktop(const QDBusConnection& bus, const QString& appName, const QString& icon,
                   const QString& summary, const QString& body);

// The user's session bus when there is one to reach without launching one,
// else a disconnected connection.
QDBusConnection SessionBusIfAny();
