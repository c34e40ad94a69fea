/*
 * Turns TCP rows into strings for test comparisons. rowTexts() keeps the order of the rows and
 * builds each line through rowText(), which joins the state's name and the two endpoints; sorted()
 * is for comparisons where the order does not matter.
 */
#pragma once

// Rows as readable text, so comparisons of row lists print what differs.

#include "logic/TcpRow.h"

#include <QString>
#include <QStringList>

#include <vector>

inline QString stateName(TcpState state)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point at
    // a new state. A value outside the list falls through to the number, for example "state 99".
    switch (state) {
    case TcpState::Closed: return QStringLiteral("Closed");
    case TcpState::Listen: return QStringLiteral("Listen");
    case TcpState::SynSent: return QStringLiteral("SynSent");
    case TcpState::SynReceived: return QStringLiteral("SynReceived");
    case TcpState::Established: return QStringLiteral("Established");
    case TcpState::FinWait1: return QStringLiteral("FinWait1");
    case TcpState::FinWait2: return QStringLiteral("FinWait2");
    case TcpState::CloseWait: return QStringLiteral("CloseWait");
    case TcpState::LastAck: return QStringLiteral("LastAck");
    case TcpState::Closing: return QStringLiteral("Closing");
    case TcpState::TimeWait: return QStringLiteral("TimeWait");
    case TcpState::DeleteTcb: return QStringLiteral("DeleteTcb");
    }
    return QStringLiteral("state %1").arg(int(state));
}

inline QString endpointText(const Ipv4Address& address, std::uint16_t port)
{
    // Chaining arg() is fine here because the inserted numbers can never contain a % marker.
    return QStringLiteral("%1.%2.%3.%4:%5")
        .arg(address[0]).arg(address[1]).arg(address[2]).arg(address[3]).arg(port);
}

// "Established 127.0.0.2:40102 > 127.0.0.1:40001": state, local end, remote end.
inline QString rowText(const TcpRow& row)
{
    return QStringLiteral("%1 %2 > %3")
        .arg(stateName(row.state), endpointText(row.localAddress, row.localPort),
             endpointText(row.remoteAddress, row.remotePort));
}

inline QStringList rowTexts(const std::vector<TcpRow>& rows)
{
    QStringList texts;
    for (const auto& row : rows)
        texts << rowText(row);
    return texts;
}

// Takes a copy, so the caller's list keeps its order. Duplicates stay, so a row listed twice still
// shows as a difference.
inline QStringList sorted(QStringList texts)
{
    texts.sort();
    return texts;
}
