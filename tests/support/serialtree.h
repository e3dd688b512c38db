#pragma once

// A folder laid out as the kernel's tty records and the device tree behind them, with a folder
// of device nodes beside it, for the port look-up to read in place of the system's own.

#include <QString>
#include <QTemporaryDir>

class SerialRecordTree
{
public:
    SerialRecordTree();

    bool isValid() const { return m_dir.isValid(); }
    // Where the tty records are, as /sys/class/tty.
    QString recordsDir() const;
    // Where the device nodes are, as /dev.
    QString nodesDir() const;
    QString nodePath(const QString &name) const;

    // Adds one tty as "name|kind|fields...", and, when node is given, its device node as a
    // link to node (a pseudo-terminal, say). Kinds and their fields:
    //   usb|maker|product|serial   a USB serial adapter (usb-serial bus)
    //   acm|maker|product|serial   a USB modem or board (cdc_acm)
    //   8250|type                  an on-board port as kernels from 6.5 on show it
    //                              (driver "port" on the serial-base bus)
    //   8250-old|type              an on-board port of the serial8250 platform driver
    //   pl011                      an on-board port of another driver, without a type record
    //   virtual                    a tty with no device behind it (a console)
    //   nodriver                   a tty whose device has no driver
    // A USB field that is "-" or left off has no record at all.
    bool add(const QString &entry, const QString &node = {});

    // Makes the port look-up read this tree.
    void use() const;

private:
    QString sys() const { return m_dir.path() + QStringLiteral("/sys"); }

    QTemporaryDir m_dir;
    int m_devices = 0;
};
