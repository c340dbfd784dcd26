// Boost.JSON compiled from its sources into the fuzz targets, so that its parser is instrumented
// (coverage and sanitizers) like the program's own code; these definitions take the place of the
// system library's.
#include <boost/json/src.hpp>
