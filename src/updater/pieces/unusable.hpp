#pragma once
// The install from pieces cannot go on; the release is installed by the full
// download instead.

#include <stdexcept>

namespace ostrelin::pieces {

class Unusable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace ostrelin::pieces
