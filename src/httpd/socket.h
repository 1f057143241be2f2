#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace httpd {

// One connection's socket. Every connection runs on the one serving thread, straight on the
// event loop: a strand would only cost a lock and a queue per handler.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;

}  // namespace httpd
