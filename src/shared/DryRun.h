#pragma once
// A dry run: the requests the upload steps would make are handed to a sink instead of being
// sent. The web service client and the Pos Controle client look for the sink at the point of
// sending; while one is set, nothing goes to a peer (and no Pos Controle token is asked for).
#include <string>

namespace qv {

class IDryRunSink {
public:
    virtual ~IDryRunSink() = default;
    // The request for the resource ("EnviaGrupo", "productgroups") with the body exactly as it
    // would be sent. An error raised here is the request's error.
    virtual void Request(const std::string& resource, const std::string& body) = 0;
};

// The process-wide sink; nullptr (the default) sends as usual. Set before any worker starts.
IDryRunSink* DryRunSink();
void SetDryRunSink(IDryRunSink* sink);

}  // namespace qv
