#pragma once
// The lookups one resolver has in flight, by question. Concurrent resolves of one question (name with
// ASCII letters lower-cased, query type) share one lookup and all get its result; at most a fixed number
// of distinct lookups run at once, so a flood of names cannot hold sockets and tasks without bound.

#include <asio/any_io_executor.hpp>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/channel.hpp"
#include "base/ip_addr.hpp"
#include "dns/dns_error.hpp"

namespace zelp::dns {

class LookupTable {
  public:
    using Result = tl::expected<std::vector<base::IpAddr>, DnsError>;
    // One per waiter, sent to once: a waiter whose caller gave up never waits on it again.
    using ResultChannel = base::Channel<void(std::error_code, Result)>;

    struct Key {
        Key(std::string_view asked, std::uint16_t type);  // lower-cases the name's ASCII letters
        std::string name;                                 // as asked, ASCII letters lower-cased
        std::uint16_t qtype;                              // A or AAAA
        auto operator<=>(const Key&) const = default;
    };

    struct Joined {
        Joined(std::shared_ptr<ResultChannel> channel, bool first)
            : result(std::move(channel)), starts_lookup(first) {}
        std::shared_ptr<ResultChannel> result;  // receives the lookup's result once
        bool starts_lookup;  // the question was not in flight: the caller starts its lookup
    };

    explicit LookupTable(std::size_t max_lookups) : max_lookups_(max_lookups) {}

    // A place among the waiters of `key`'s lookup, the result delivered on `executor`. TooManyLookups
    // when the question is new and `max_lookups` distinct lookups already run.
    tl::expected<Joined, DnsError> join(const Key& key, const asio::any_io_executor& executor);

    // Ends `key`'s lookup: each waiter gets `result`, and the next resolve of the question starts afresh.
    void finish(const Key& key, const Result& result);

    // Ends `key`'s lookup without waking anyone: its task went down with its io_context, and so did
    // everything that waited on that context.
    void abandon(const Key& key);

  private:
    std::size_t max_lookups_;  // distinct lookups at once
    std::mutex mutex_;         // guards lookups_; held for map operations only
    std::map<Key, std::vector<std::shared_ptr<ResultChannel>>> lookups_;  // question -> its waiters
};

}  // namespace zelp::dns
