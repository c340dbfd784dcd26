#pragma once
// The web service client's request with its reply read once, as it arrives (see SiteRequest.h for
// the exchange itself).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shared/JsonEvents.h"
#include "shared/SiteRequest.h"

namespace qv {

// ---- the reply read once, as it arrives ------------------------------------------------------

// Makes a receiver for one member of a reply that could be its "data". Which member is "data"
// is known only at the reply's end (names compared without regard to case, an exact "data"
// first; a repeated name keeps its first place and its last value), so each such member gets a
// receiver of its own; the one chosen comes back in TSiteDataReply.
using TSiteDataReaderFactory = std::function<std::unique_ptr<TJsonEvents>()>;

struct TSiteDataReply {
    // The receiver that read the reply's "data"; null where SiteRequest's result would be
    // empty (failed exchange, "success" not true, "data" missing or null).
    std::unique_ptr<TJsonEvents> data;
    std::string errorText;  // as SiteRequest's
    bool success = false;   // as SiteRequest's
    // The transfer failed after the reply had begun to arrive (a time-out, the size limit, a
    // reset, the program stopping), before "success" was read as anything but true: what the
    // receivers were handed until then is whole and the peer will not send it again. The reason.
    std::string cut;
    // The transfer completed but its text is not a web service reply (not JSON, not an object):
    // true, with its first bytes (at most kRejectedKept) in rejectedBytes when they were asked for.
    bool rejected = false;
    std::string rejectedBytes;
    // The reading failed for a reason of its own (a receiver could not keep a record: the disk
    // full, say) while the reply was a valid one so far: its message.
    std::string readingError;
};

// The most of a rejected reply kept for the operator.
constexpr size_t kRejectedKept = 16u << 20;

// SiteRequest with its reply parsed once, as it arrives: no text of the reply is kept and no
// tree is built; the "data" member's events go to the factory's receivers. The receivers see
// the value as a reader of SiteRequest's result text would: numbers in the toolkit's written
// form (TJsonWrittenNumbers). Sending, logging and the reply rules are SiteRequest's.
//
// With a spool folder, the reply's bytes are kept as they arrive (the first 16 MiB in memory,
// the rest in a file without a name in that folder, gone when the request ends, or the program)
// by the transfer on a thread of its own, and read from there as they arrive: the exchange then
// lasts as long as the transfer, whatever the receivers do with what they read (the time-out of
// the settings counts the transfer alone), and the reply is still never held in memory. A failed
// transfer fails the request whatever the reading met.
TSiteDataReply SiteRequestData(const TSiteAddress& site, const std::string& content,
                               const std::string& companyId, const std::string& resource,
                               const TSiteDataReaderFactory& newReader,
                               const std::filesystem::path& spool = {}, bool keepRejected = false);

}  // namespace qv
