#pragma once

#include <QObject>
#include <QStringList>

// The object the page knows as VelmoBrowser. It carries only the signal that
// hands the page magnet links, so the page's script reaches nothing else of
// the program.
class VelmoBrowser : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void onMagnetListReceived(const QStringList& links);
};
