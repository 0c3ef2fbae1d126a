// Stand-ins for the system services the tools talk to, on a private bus:
//   fake_bus_service ADDRESS login1 RECORD [refuse]
//     org.freedesktop.login1: Manager.PowerOff(b) appends "PowerOff true|false" to RECORD and
//     answers, or refuses with AccessDenied.
//   fake_bus_service ADDRESS mutter RECORD IDLE
//     GNOME Mutter: IdleMonitor.GetIdletime answers IDLE; DisplayConfig's property Set is
//     appended to RECORD as "NAME VALUE".
//   fake_bus_service ADDRESS udisks NAME MODEL HOURS KELVIN [NAME MODEL HOURS KELVIN ...]
//     org.freedesktop.UDisks2: per drive a block object (Block.Device "/dev/NAME", Block.Drive)
//     and a drive object with Drive.Model and Drive.Ata.SmartPowerOnSeconds / SmartTemperature
//     (HOURS < 0: SMART not offered).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDBusMetaType>

namespace {

using Properties = QMap<QString, QVariant>;

// Handles the raw messages sent to its registered path. Returning false from handleMessage leaves
// a call to QtDBus, which answers unknown methods with an error.
class Login1 : public QDBusVirtualObject
{
public:
    Login1(std::string record, bool refuse) : m_record(std::move(record)), m_refuse(refuse) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != QStringLiteral("org.freedesktop.login1.Manager") ||
            message.member() != QStringLiteral("PowerOff"))
            return false;
        // A call without an argument counts as false.
        const bool interactive = !message.arguments().isEmpty() && message.arguments()[0].toBool();
        // The temporary stream is flushed and closed at the end of this statement, before the
        // reply is sent, so a caller that has its answer can read the line at once. A refused call
        // is recorded too.
        std::ofstream(m_record, std::ios::app)
            << "PowerOff " << (interactive ? "true" : "false") << "\n";
        connection.send(m_refuse ? message.createErrorReply(
                                       QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                       QStringLiteral("refused by the stand-in"))
                                 : message.createReply());
        return true;
    }

private:
    std::string m_record;
    bool m_refuse;
};

// GNOME's idle time (GetIdletime answers IDLE ms) and display power mode (a Set is recorded).
class Mutter : public QDBusVirtualObject
{
public:
    Mutter(std::string record, qulonglong idle) : m_record(std::move(record)), m_idle(idle) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // Matched by member name alone, so the path below the registered root and the interface do
        // not matter.
        if (message.member() == QStringLiteral("GetIdletime")) {
            QDBusMessage reply = message.createReply();
            // The type decides the D-Bus signature: qulonglong goes out as an unsigned 64-bit
            // integer.
            reply << QVariant::fromValue(m_idle);
            connection.send(reply);
            return true;
        }
        // The standard property call Set carries interface, property name and value, the last
        // wrapped in a variant. Setting PowerSaveMode to 3 therefore appends "PowerSaveMode 3"; a
        // value that does not convert to a number is written as 0.
        if (message.member() == QStringLiteral("Set") && message.arguments().size() == 3) {
            const QVariant value = message.arguments()[2].value<QDBusVariant>().variant();
            std::ofstream(m_record, std::ios::app)
                << message.arguments()[1].toString().toStdString() << " " << value.toInt() << "\n";
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

private:
    std::string m_record;
    qulonglong m_idle;
};

// One drive as given by four command-line arguments; hours and kelvin are used when hours is not
// negative.
struct Drive
{
    QString name;
    QString model;
    long long hours;
    double kelvin;
};

// Answers GetManagedObjects with the whole object tree, built anew from m_drives for each call.
// Clients get all properties from that one reply, since other calls are refused.
class UDisks : public QDBusVirtualObject
{
public:
    explicit UDisks(std::vector<Drive> drives) : m_drives(std::move(drives)) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString path = message.path();
        if (path == QStringLiteral("/org/freedesktop/UDisks2") &&
            message.member() == QStringLiteral("GetManagedObjects")) {
            // Object path to interface name to properties, the nesting that the standard
            // GetManagedObjects reply has.
            QMap<QDBusObjectPath, QMap<QString, Properties>> objects;
            for (std::size_t i = 0; i < m_drives.size(); ++i) {
                QMap<QString, Properties> interfaces;
                interfaces[QStringLiteral("org.freedesktop.UDisks2.Drive")] =
                    Properties{{QStringLiteral("Model"), m_drives[i].model}};
                // For negative hours the Ata interface is left out altogether, so the client meets
                // a drive without SMART data rather than one with odd values. Otherwise hours
                // become seconds: 10 gives 36000.
                if (m_drives[i].hours >= 0)
                    interfaces[QStringLiteral("org.freedesktop.UDisks2.Drive.Ata")] =
                        Properties{{QStringLiteral("SmartSupported"), true},
                                   {QStringLiteral("SmartPowerOnSeconds"),
                                    QVariant::fromValue<qulonglong>(m_drives[i].hours * 3600)},
                                   {QStringLiteral("SmartTemperature"), m_drives[i].kelvin}};
                // Drive paths are numbered by position, d0, d1 and so on, and the block object
                // below refers to its drive by this same path; the two must match for a client to
                // get from device to model.
                const QDBusObjectPath drivePath(
                    QStringLiteral("/org/freedesktop/UDisks2/drives/d%1").arg(i));
                objects[drivePath] = interfaces;
                QMap<QString, Properties> block;
                // Device is sent as a byte array with a closing NUL, as UDisks2 does, not as a
                // string: "sda" becomes the eight bytes of "/dev/sda" plus the zero.
                block[QStringLiteral("org.freedesktop.UDisks2.Block")] = Properties{
                    {QStringLiteral("Device"),
                     (QStringLiteral("/dev/") + m_drives[i].name).toUtf8() + QByteArray(1, '\0')},
                    {QStringLiteral("Drive"), QVariant::fromValue(drivePath)}};
                // The name becomes part of an object path, so it must consist of letters, digits
                // and underscores, the characters D-Bus allows there.
                objects[QDBusObjectPath(QStringLiteral("/org/freedesktop/UDisks2/block_devices/") +
                                        m_drives[i].name)] = block;
            }
            QDBusMessage reply = message.createReply();
            reply << QVariant::fromValue(objects);
            connection.send(reply);
            return true;
        }
        connection.send(message.createErrorReply(
            QStringLiteral("org.freedesktop.DBus.Error.Failed"), QStringLiteral("not offered")));
        // True although the call failed, because the error reply above has already answered it.
        return true;
    }

private:
    std::vector<Drive> m_drives;
};

} // namespace

Q_DECLARE_METATYPE(Properties)

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc < 3)
        return 2;
    // QtDBus can marshal the nested map of the UDisks reply once its map types are registered, so
    // this comes before any object is offered.
    qDBusRegisterMetaType<Properties>();
    qDBusRegisterMetaType<QMap<QString, Properties>>();
    qDBusRegisterMetaType<QMap<QDBusObjectPath, QMap<QString, Properties>>>();
    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromUtf8(argv[1]), QStringLiteral("fake"));
    // Exit status 3 tells a bus that cannot be reached from wrong arguments, which give 2.
    if (!bus.isConnected())
        return 3;
    const std::string mode = argv[2];
    if (mode == "login1" && argc >= 4) {
        // Static, so the object outlives this block and is still there while the event loop runs.
        static Login1 object(argv[3], argc >= 5 && std::string(argv[4]) == "refuse");
        // The object is registered before the service name is requested, so a client that waits
        // for the name finds the object in place. The same order holds for the other modes.
        bus.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &object);
        bus.registerService(QStringLiteral("org.freedesktop.login1"));
    } else if (mode == "mutter" && argc >= 5) {
        static Mutter object(argv[3], std::strtoull(argv[4], nullptr, 10));
        // SubPath passes calls for paths below this one to the same object, so one Mutter instance
        // serves both service names registered here.
        bus.registerVirtualObject(QStringLiteral("/org/gnome/Mutter"), &object,
                                  QDBusConnection::SubPath);
        bus.registerService(QStringLiteral("org.gnome.Mutter.DisplayConfig"));
        bus.registerService(QStringLiteral("org.gnome.Mutter.IdleMonitor"));
    } else if (mode == "udisks") {
        std::vector<Drive> drives;
        // Takes whole groups of four and ignores an incomplete rest. With argc 11 it reads groups
        // at 3 and 7; with argc 9 just the one at 3. No group at all gives an empty object tree.
        for (int i = 3; i + 3 < argc; i += 4) {
            Drive drive;
            drive.name = QString::fromUtf8(argv[i]);
            drive.model = QString::fromUtf8(argv[i + 1]);
            drive.hours = std::atoll(argv[i + 2]);
            drive.kelvin = std::atof(argv[i + 3]);
            drives.push_back(drive);
        }
        static UDisks object(std::move(drives));
        bus.registerVirtualObject(QStringLiteral("/org/freedesktop/UDisks2"), &object,
                                  QDBusConnection::SubPath);
        bus.registerService(QStringLiteral("org.freedesktop.UDisks2"));
    } else {
        return 2;
    }
    // Messages are handled inside this event loop, so the process keeps serving until it is ended
    // from outside.
    return application.exec();
}
