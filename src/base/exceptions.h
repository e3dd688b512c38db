#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

// A failure that a handler lets through. Its message is exactly what the failure report shows
// (before the full-stop rule); the subclasses only name where it came from.
class Exception : public std::exception
{
public:
    explicit Exception(QString message)
        : m_message(std::move(message))
        , m_what(m_message.toUtf8())
    {
    }
    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

#define TCPCOM_EXCEPTION(Name)                                                                     \
    class Name : public Exception                                                                  \
    {                                                                                              \
    public:                                                                                        \
        using Exception::Exception;                                                                \
    }

TCPCOM_EXCEPTION(EConvertError);
TCPCOM_EXCEPTION(EListError);
TCPCOM_EXCEPTION(EStringListError);
TCPCOM_EXCEPTION(ECommsError);
TCPCOM_EXCEPTION(ESocketError);
TCPCOM_EXCEPTION(EIdSocketError);
TCPCOM_EXCEPTION(EOutOfMemory);

#undef TCPCOM_EXCEPTION
