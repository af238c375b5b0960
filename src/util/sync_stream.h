#pragma once
// The throwing forms of read_some and write_some that Asio's stream concepts ask for, made
// from a type's error-code forms. A type derives from SyncStreamForms<Itself> and brings
// them in with `using SyncStreamForms::read_some;` (and write_some).
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>

namespace zarn {

template <class Derived>
struct SyncStreamForms {
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs) {
    boost::system::error_code ec;
    size_t n = static_cast<Derived*>(this)->read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs) {
    boost::system::error_code ec;
    size_t n = static_cast<Derived*>(this)->write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

}  // namespace zarn
