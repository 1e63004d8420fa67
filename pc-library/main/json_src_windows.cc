// Boost.JSON compiled into the program: there is no Windows build of its library to
// link, and its sources are header files meant to be included exactly once.
#include <boost/json/src.hpp>
