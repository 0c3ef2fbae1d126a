// UDisks2's drives over D-Bus: the block devices with their drive's model and SMART figures.
#include "tools/power/disk_info.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QVariantMap>

namespace qz::power {
namespace {

using Interfaces = QMap<QString, QVariantMap>;
using Objects = QMap<QDBusObjectPath, Interfaces>;

const QString kService = QStringLiteral("org.freedesktop.UDisks2");

} // namespace
} // namespace qz::power

// The macro has to stand at global scope, so the namespace is closed before it and reopened after
// it. Registration in readUDisks relies on both declarations.
Q_DECLARE_METATYPE(qz::power::Interfaces)
Q_DECLARE_METATYPE(qz::power::Objects)

namespace qz::power {

// Fetches the whole object tree with one GetManagedObjects call and joins each block device to its
// drive by object path. A bus that cannot be reached, an error answer or a timeout gives an empty
// list.
std::vector<UDisksDrive> readUDisks(const std::string& busAddress)
{
    qDBusRegisterMetaType<Interfaces>();
    qDBusRegisterMetaType<Objects>();
    // The key of the extra connection; the disconnect at the end must use the same one.
    const QString name = QStringLiteral("qz-udisks-reader");
    QDBusConnection bus =
        busAddress.empty()
            ? QDBusConnection::systemBus()
            : QDBusConnection::connectToBus(QString::fromStdString(busAddress), name);
    std::vector<UDisksDrive> drives;
    if (bus.isConnected()) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/UDisks2"),
                                           QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                           QStringLiteral("GetManagedObjects"));
        // Blocks the calling thread for up to 5000 ms.
        const QDBusMessage answer = bus.call(call, QDBus::Block, 5000);
        if (answer.type() == QDBusMessage::ReplyMessage && answer.arguments().size() == 1) {
            const Objects objects =
                qdbus_cast<Objects>(answer.arguments().at(0).value<QDBusArgument>());
            for (auto object = objects.begin(); object != objects.end(); ++object) {
                const auto block = object->find(QStringLiteral("org.freedesktop.UDisks2.Block"));
                // The tree also holds drives and other objects, which lack this interface.
                if (block == object->end())
                    continue;
                UDisksDrive entry;
                QByteArray device = block->value(QStringLiteral("Device")).toByteArray();
                // Device is a byte array ending in NUL; uncut, the NUL would become part of the
                // std::string.
                if (const auto nul = device.indexOf('\0'); nul >= 0)
                    device.truncate(nul);
                entry.device = device.toStdString();
                const auto drivePath =
                    block->value(QStringLiteral("Drive")).value<QDBusObjectPath>();
                const auto drive = objects.find(drivePath);
                // A block device with no drive behind it, such as a loop device, names a path that
                // is not in the map.
                if (entry.device.empty() || drive == objects.end())
                    continue;
                entry.model = drive->value(QStringLiteral("org.freedesktop.UDisks2.Drive"))
                                  .value(QStringLiteral("Model"))
                                  .toString()
                                  .toStdString();
                const QVariantMap ata =
                    drive->value(QStringLiteral("org.freedesktop.UDisks2.Drive.Ata"));
                const QVariantMap nvme =
                    drive->value(QStringLiteral("org.freedesktop.UDisks2.NVMe.Controller"));
                // A missing property converts to 0 and leaves the figure unset. The division drops
                // the part hour: 7199 seconds give 1.
                if (const qulonglong seconds =
                        ata.value(QStringLiteral("SmartPowerOnSeconds")).toULongLong())
                    entry.figures.hours = static_cast<std::int64_t>(seconds / 3600);
                // Kelvin with a fraction, rounded by adding 0.5 before the cast: 308.85 gives
                // 35.7, then 36.2, then 36.
                if (const double kelvin = ata.value(QStringLiteral("SmartTemperature")).toDouble();
                    kelvin > 0)
                    entry.figures.celsius = static_cast<int>(kelvin - 273.15 + 0.5);
                if (const qulonglong hours =
                        nvme.value(QStringLiteral("SmartPowerOnHours")).toULongLong())
                    entry.figures.hours = static_cast<std::int64_t>(hours);
                // NVMe reports whole kelvins, so 308 gives 35; 0 leaves the figure unset.
                if (const uint kelvin = nvme.value(QStringLiteral("SmartTemperature")).toUInt())
                    entry.figures.celsius = static_cast<int>(kelvin) - 273;
                drives.push_back(std::move(entry));
            }
        }
    }
    // The system bus connection is shared by the whole process and stays open.
    if (!busAddress.empty())
        QDBusConnection::disconnectFromBus(name);
    return drives;
}

} // namespace qz::power
