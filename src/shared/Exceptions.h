#pragma once
#include <stdexcept>
#include <string>

namespace qv {

// Errors are exceptions carrying the text the operator sees; the kinds let callers tell
// conversion, database and file errors apart where a step handles them differently.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& msg) : std::runtime_error(msg) {}
};

class EConvertError : public Exception {
public:
    using Exception::Exception;
};

class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

class EInOutError : public Exception {
public:
    using Exception::Exception;
};

}  // namespace qv
