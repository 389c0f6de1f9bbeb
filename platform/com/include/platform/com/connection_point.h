// Connection points: how an object with outgoing (event) interfaces lets clients hand it
// the sinks it calls. A client asks the object's IConnectionPointContainer for the point of
// one event interface, then Advise gives the point a sink and a cookie that Unadvise takes
// back.
#pragma once

#include "platform/com/unknown.h"

inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202);

struct IConnectionPointContainer;
struct IEnumConnections;

struct CONNECTDATA {
    IUnknown* pUnk;
    ULONG dwCookie;
};

struct IConnectionPoint : IUnknown {
    static constexpr IID kIid = platform::com::MakeGuid("B196B286-BAB4-101A-B69C-00AA00341D07");

    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    // Queries the sink for the point's interface and keeps that reference; the cookie names
    // the connection (never 0). CONNECT_E_CANNOTCONNECT when the sink lacks the interface.
    virtual HRESULT Advise(IUnknown* sink, ULONG* cookie) = 0;
    // Drops the connection and its reference; CONNECT_E_NOCONNECTION for an unknown cookie.
    virtual HRESULT Unadvise(ULONG cookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;

  protected:
    ~IConnectionPoint() = default;
};

struct IEnumConnectionPoints : IUnknown {
    static constexpr IID kIid = platform::com::MakeGuid("B196B285-BAB4-101A-B69C-00AA00341D07");

    virtual HRESULT Next(ULONG count, IConnectionPoint** points, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** copy) = 0;

  protected:
    ~IEnumConnectionPoints() = default;
};

struct IEnumConnections : IUnknown {
    static constexpr IID kIid = platform::com::MakeGuid("B196B287-BAB4-101A-B69C-00AA00341D07");

    virtual HRESULT Next(ULONG count, CONNECTDATA* connections, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** copy) = 0;

  protected:
    ~IEnumConnections() = default;
};

struct IConnectionPointContainer : IUnknown {
    static constexpr IID kIid = platform::com::MakeGuid("B196B284-BAB4-101A-B69C-00AA00341D07");

    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
    // The point of one outgoing interface; CONNECT_E_NOCONNECTION when there is none.
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

  protected:
    ~IConnectionPointContainer() = default;
};
