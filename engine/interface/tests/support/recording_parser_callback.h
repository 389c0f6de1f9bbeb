// A parser callback that records every event, joining the pieces of one element.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "umbrane/http.h"
#include "umbrane/impl/unknown_impl.h"

namespace Umbrane::Testing {

class RecordingParserCallback final : public Impl::UnknownImpl<IHttpParserCallback> {
  public:
    HRESULT OnEvent(IHttpParser*, int32_t kind, const char* data, int32_t length) override {
        if (data == nullptr && length != 0) return E_POINTER;
        const std::string piece(data != nullptr ? data : "", static_cast<size_t>(length));
        // Consecutive pieces of one element arrive as several events of one kind.
        if (!events.empty() && events.back().first == kind && data != nullptr) {
            events.back().second += piece;
        } else {
            events.emplace_back(kind, piece);
        }
        return kind == refuseKind ? answer : S_OK;
    }

    std::vector<std::pair<int32_t, std::string>> events;
    int32_t refuseKind = -1;
    HRESULT answer = S_FALSE;
};

}  // namespace Umbrane::Testing
