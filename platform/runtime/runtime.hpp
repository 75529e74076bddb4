#pragma once
// The asynchronous runtime shared by the program's tasks: the worker pool, the
// unbounded event channel, the watched boolean (the shutdown flag), the retry
// wait and a random index. Everything is Boost.Asio with C++20 coroutines.
//
// How the program's main uses it:
//
//   platform::runtime::Runtime rt;                       // one worker per processor
//   int status = rt.run_main(main_task());              // blocks this thread
//
//   asio::awaitable<int> main_task() {
//       auto [tx, rx] = platform::runtime::channel<AlertEvent>();
//       auto [flag, flag_rx] = platform::runtime::watch(false);
//       WebSocketConsumer consumer(url);
//       // The task owns the sender and its flag receiver (and a copy of the
//       // consumer): when it ends, the sender is released and the channel
//       // closes.
//       auto feed = rt.spawn(consumer.run(std::move(tx), std::move(flag_rx)));
//       for (;;) {
//           // Race the channel with the tick and the keys. Use the
//           // non-consuming wait (async_wait_ready) inside `||`, then take the
//           // event with try_receive(), so a lost race never drops an event.
//           co_await rx.async_wait_ready(asio::use_awaitable);   // or inside ||
//           if (auto ev = rx.try_receive()) { ... } else if (rx.closed()) break;
//       }
//       flag.set(true);
//       co_await feed.join();        // waits for the feed task's end
//       co_return 0;
//   }
//
// run_main runs the main coroutine on the calling thread's own io_context; the
// feed and other tasks run on the pool's workers (`rt.spawn`, or
// `rt.pool_executor()`), each task on one worker thread.
// When run_main returns, the pool is stopped and every task left on it is
// abandoned.
//
// All waits here support Asio per-operation cancellation, so they can be
// raced with `||` (boost/asio/experimental/awaitable_operators.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace platform::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

// A uniform random index in [0, n); n must be > 0. Thread-safe.
std::size_t random_index(std::size_t n);

namespace detail {

// Handlers waiting on one shared object, all guarded by one mutex owned by
// that object. A waiter is completed once, with an error code, on its own
// executor (never inline), and can be cancelled through its cancellation slot.
//
// Completing a waiter posts to its executor, which may have to wake the
// thread behind it; that is done once the mutex is released (see Ready), so
// the woken thread never runs into a mutex its waker still holds.
class Waiters : public std::enable_shared_from_this<Waiters> {
public:
    // One parked wait, linked into the parked list. `run` completes the wait
    // with *ec (or only destroys it when ec is null) and frees the node.
    struct Node {
        using Run = void (*)(Node*, const error_code* ec);
        explicit Node(Run r) : run(r) {}
        Run run;
        std::uint64_t id = 0;
        Node* prev = nullptr;
        Node* next = nullptr;
    };

    // Waits taken out of the parked list under the mutex; completes them when
    // destroyed or reassigned, which must happen with the mutex released.
    class Ready {
    public:
        Ready() = default;
        Ready(Node* head, error_code ec) : head_(head), ec_(ec) {}
        Ready(Ready&& o) noexcept : head_(std::exchange(o.head_, nullptr)), ec_(o.ec_) {}
        Ready& operator=(Ready&& o) noexcept {
            if (this != &o) {
                complete();
                head_ = std::exchange(o.head_, nullptr);
                ec_ = o.ec_;
            }
            return *this;
        }
        Ready(const Ready&) = delete;
        Ready& operator=(const Ready&) = delete;
        ~Ready() { complete(); }

    private:
        void complete() {
            while (Node* n = head_) {
                head_ = n->next;
                n->run(n, &ec_);
            }
        }
        Node* head_ = nullptr;
        error_code ec_;
    };

    std::mutex& mutex() { return mu_; }

    // With mutex() held: parks the wait (owning the node) until take_all, or
    // until its cancellation slot (when connected) fires.
    void park(Node* node, asio::cancellation_slot slot);
    // With mutex() held: takes every parked wait out, to be completed with
    // `ec` once the mutex is released.
    [[nodiscard]] Ready take_all(error_code ec);

    Waiters() = default;
    Waiters(const Waiters&) = delete;
    Waiters& operator=(const Waiters&) = delete;
    // Destroys the waits still parked without completing them.
    ~Waiters();

private:
    void unlink(Node* node);

    std::mutex mu_;
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    std::uint64_t next_id_ = 0;
};

// A parked wait for one handler: one allocation per wait; completing it
// posts the handler to its own executor, whose work it keeps counted.
template <class Handler>
class WaitNode final : public Waiters::Node {
public:
    explicit WaitNode(Handler h)
        : Node(&run_node),
          work_(asio::prefer(asio::get_associated_executor(h, asio::system_executor()),
                             asio::execution::outstanding_work.tracked)),
          handler_(std::move(h)) {}

private:
    static void run_node(Node* base, const error_code* ec) {
        std::unique_ptr<WaitNode> self(static_cast<WaitNode*>(base));
        if (!ec) return;
        asio::post(self->work_,
                   [h = std::move(self->handler_), e = *ec]() mutable { std::move(h)(e); });
    }

    decltype(asio::prefer(
        std::declval<asio::associated_executor_t<Handler, asio::system_executor>>(),
        asio::execution::outstanding_work.tracked)) work_;
    Handler handler_;
};

// Initiates a wait on `waiters`: `check` runs under the mutex and returns an
// error code to complete with at once, or nullopt to park the wait. The
// handler runs on its associated executor, never inline, and keeps that
// executor's context busy while it waits.
template <class Token, class Check>
auto async_wait(std::shared_ptr<Waiters> waiters, Check check, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<Waiters> w, Check c) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            // Allocated before the mutex is taken; completed after it is
            // released when the check completes the wait at once.
            auto* node = new WaitNode<decltype(handler)>(std::move(handler));
            Waiters::Ready ready;
            std::lock_guard lock(w->mutex());
            if (std::optional<error_code> ec = c())
                ready = Waiters::Ready(node, *ec);
            else
                w->park(node, slot);
        },
        token, std::move(waiters), std::move(check));
}

// The values of a channel in a singly linked list of nodes, oldest first.
// A node is made by the sender before it takes the mutex, so the mutex is
// held only to link it; the receiver takes the whole list at once and reads
// its own part without the mutex.
template <class T>
class ValueList {
public:
    struct Node {
        T value;
        Node* next = nullptr;
    };
    ValueList() = default;
    ValueList(const ValueList&) = delete;
    ValueList& operator=(const ValueList&) = delete;
    ~ValueList() { clear(); }

    bool empty() const { return head_ == nullptr; }
    void push(Node* n) {
        (tail_ ? tail_->next : head_) = n;
        tail_ = n;
    }
    // Moves every node of `other` to the end of this list.
    void splice(ValueList& other) {
        if (other.empty()) return;
        (tail_ ? tail_->next : head_) = std::exchange(other.head_, nullptr);
        tail_ = std::exchange(other.tail_, nullptr);
    }
    std::unique_ptr<Node> pop() {
        std::unique_ptr<Node> n(head_);
        head_ = n->next;
        if (!head_) tail_ = nullptr;
        return n;
    }
    void clear() {
        while (!empty()) pop();
    }

private:
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
};

template <class T>
struct ChannelState {
    std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
    ValueList<T> queue;  // under the mutex
    ValueList<T> taken;  // the receiver's alone
    bool sender_alive = true;
    bool receiver_alive = true;
    // Set with the mutex held whenever `queue` gains a node or the sender
    // goes; read without it by a receiver about to park.
    std::atomic<bool> news{false};
};

// How long a receiver that found its channel empty keeps looking before it
// parks. While events follow each other closely, the next one is found
// without a wake-up of the receiver's thread (a system call for the sender);
// an idle channel costs this once after its last event.
inline constexpr std::chrono::microseconds RECEIVER_SPIN{50};

// Spins until `news` is set or RECEIVER_SPIN has passed; true when set.
bool spin_for(const std::atomic<bool>& news);

struct WatchState {
    std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
    bool value = false;
    // Written under the mutex; read without it where only a change matters.
    std::atomic<std::uint64_t> version{0};
    bool writer_alive = true;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Unbounded channel: one sender, one receiver, events in order. A send never
// waits; it fails (returns false) only when the receiver has gone. The channel
// is closed when the sender is released (destroyed or moved from and then
// destroyed); the receiver still takes what is queued, then sees the end.

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Queues the value; false when the receiver is gone (the value is dropped).
    bool send(T value) {
        if (!s_) return false;
        auto node = std::make_unique<typename detail::ValueList<T>::Node>(std::move(value));
        detail::Waiters::Ready ready;
        std::lock_guard lock(s_->waiters->mutex());
        if (!s_->receiver_alive) return false;
        // Only a receiver that found the queue empty is parked: a wake-up is
        // due on the empty to non-empty step only.
        s_->queue.push(node.release());
        s_->news.store(true, std::memory_order_release);
        ready = s_->waiters->take_all({});
        return true;
    }

    // Closes the channel now (as the destructor does).
    void release() {
        if (!s_) return;
        {
            detail::Waiters::Ready ready;
            std::lock_guard lock(s_->waiters->mutex());
            s_->sender_alive = false;
            s_->news.store(true, std::memory_order_release);
            ready = s_->waiters->take_all({});
        }
        s_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (!s_) return;
        s_->taken.clear();
        detail::ValueList<T> dropped;
        std::lock_guard lock(s_->waiters->mutex());
        s_->receiver_alive = false;
        dropped.splice(s_->queue);
    }

    // Takes the oldest queued value, without waiting.
    std::optional<T> try_receive() {
        if (s_->taken.empty()) {
            std::lock_guard lock(s_->waiters->mutex());
            s_->taken.splice(s_->queue);
            s_->news.store(false, std::memory_order_relaxed);
        }
        if (s_->taken.empty()) return std::nullopt;
        return std::optional<T>(std::move(s_->taken.pop()->value));
    }

    // True when a value can be taken now.
    bool has_queued() const {
        if (!s_->taken.empty()) return true;
        std::lock_guard lock(s_->waiters->mutex());
        return !s_->queue.empty();
    }

    // True once the sender is gone and nothing is left queued.
    bool closed() const {
        if (!s_->taken.empty()) return false;
        std::lock_guard lock(s_->waiters->mutex());
        return !s_->sender_alive && s_->queue.empty();
    }

    // Completes (with success) once a value is queued or the channel is
    // closed; takes nothing, so it is safe to race and cancel. Completion
    // signature void(error_code); operation_aborted on cancellation.
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait_ready(Token&& token = {}) {
        if (s_->taken.empty()) detail::spin_for(s_->news);
        auto s = s_;
        return detail::async_wait(
            s->waiters,
            [s]() -> std::optional<error_code> {
                if (!s->taken.empty() || !s->queue.empty() || !s->sender_alive)
                    return error_code{};
                return std::nullopt;
            },
            std::forward<Token>(token));
    }

    // Waits for and takes the next value; nullopt when the channel is closed.
    // Consumes: do not race it with `||` (use async_wait_ready there).
    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            if (auto v = try_receive()) co_return v;
            if (closed()) co_return std::nullopt;
            co_await async_wait_ready(asio::use_awaitable);
        }
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------
// Watched boolean. The writer sets values; every receiver can read the current
// value and wait for a change. A change counts as seen by a receiver only when
// one of its waits for a change has completed for it: a write made while the
// receiver was busy elsewhere completes its next wait at once. With the writer
// gone and nothing unseen, a wait fails at once with `writer_gone()`.

class WatchReceiver;

class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState> s) : s_(std::move(s)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&&) noexcept;
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender();

    // Writes the value (a write of the same value still counts as a change).
    void set(bool value);
    bool current() const;
    // A further receiver of the same value, with nothing unseen.
    WatchReceiver subscribe() const;

private:
    std::shared_ptr<detail::WatchState> s_;
};

class WatchReceiver {
public:
    WatchReceiver(std::shared_ptr<detail::WatchState> s, std::uint64_t seen)
        : s_(std::move(s)), seen_(seen) {}
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;
    WatchReceiver(const WatchReceiver&) = delete;
    WatchReceiver& operator=(const WatchReceiver&) = delete;

    // Reads the value now; does not count as having seen a change.
    bool current() const;
    // A write this receiver has not seen yet exists.
    bool has_changed() const;
    // Counts every write so far as seen.
    void mark_seen();

    // Waits for a change and marks it seen. Error `writer_gone()` at once when
    // the writer no longer exists and nothing is unseen.
    asio::awaitable<error_code> wait_for_change();

    // The non-consuming form for races with `||`: completes with success when
    // an unseen write exists, with writer_gone() when the writer is gone,
    // with operation_aborted on cancellation; marks nothing seen (call
    // mark_seen() after it won). Signature void(error_code).
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait_changed(Token&& token = {}) {
        auto s = s_;
        std::uint64_t seen = seen_;
        return detail::async_wait(
            s->waiters,
            [s, seen]() -> std::optional<error_code> {
                if (s->version.load(std::memory_order_relaxed) != seen) return error_code{};
                if (!s->writer_alive) return writer_gone();
                return std::nullopt;
            },
            std::forward<Token>(token));
    }

    static error_code writer_gone();

private:
    std::shared_ptr<detail::WatchState> s_;
    std::uint64_t seen_ = 0;
};

// A new watched boolean with its writer and a first receiver.
std::pair<WatchSender, WatchReceiver> watch(bool initial);

// ---------------------------------------------------------------------------
// The retry wait between two connection attempts of a feed: the first of the
// delay and a change of the flag. When both are ready at the same test, which
// one is reported is drawn at random. A flag whose writer is gone cannot end
// the wait; the delay then runs out. On a flag change the change is marked
// seen.

inline constexpr std::chrono::seconds RECONNECT_DELAY{5};

enum class RetryWaitEnd { Delay, FlagChanged };

asio::awaitable<RetryWaitEnd> retry_wait(
    WatchReceiver& flag, std::chrono::steady_clock::duration delay = RECONNECT_DELAY);

// ---------------------------------------------------------------------------
// Task handle: awaits the end of a task spawned with Runtime::spawn.

class TaskHandle {
public:
    struct State {
        std::shared_ptr<detail::Waiters> waiters = std::make_shared<detail::Waiters>();
        bool done = false;
        std::exception_ptr error;
    };
    explicit TaskHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}

    bool done() const;
    // Waits until the task has ended (cancellable: void(error_code)).
    template <class Token = asio::use_awaitable_t<>>
    auto async_join(Token&& token = {}) {
        auto s = s_;
        return detail::async_wait(
            s->waiters,
            [s]() -> std::optional<error_code> {
                if (s->done) return error_code{};
                return std::nullopt;
            },
            std::forward<Token>(token));
    }
    asio::awaitable<void> join();

private:
    std::shared_ptr<State> s_;
};

// The process's runtime: the worker pool and the first thread's own context
// for the main task. The pool is one single-threaded I/O context per worker
// thread (one worker per processor): a task spawned on a worker stays on it,
// so its sockets, timers and coroutine run on one thread, without locks or
// hand-offs between threads. Only the channel, the watch and the log are
// shared across threads.
class Runtime {
public:
    explicit Runtime(std::size_t workers = 0);  // 0: one per processor
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The executor of one worker; each call gives the next worker in turn.
    asio::any_io_executor pool_executor();
    asio::any_io_executor main_executor();
    std::size_t workers() const { return workers_.size(); }

    // Starts a task on the next worker, or on the given executor (one of a
    // worker's, so that the task shares it with the objects made on it). An
    // exception escaping the task is kept in the handle's state and
    // otherwise ignored.
    TaskHandle spawn(asio::awaitable<void> task);
    TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);

    // Runs `task` on the calling thread until it ends, then stops the pool.
    // An exception escaping the task is rethrown here.
    int run_main(asio::awaitable<int> task);

private:
    struct Worker;
    void stop_pool();

    asio::io_context main_{1};
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace platform::runtime
