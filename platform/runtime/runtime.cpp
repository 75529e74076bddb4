/*
 * Implements the runtime's waits, the watched boolean, the retry wait, task handles and the worker
 * pool. Each change of shared state follows one pattern: declare a Waiters::Ready, take the mutex,
 * update the state, move the parked waits into the Ready with take_all. Because the Ready is
 * declared before the lock_guard, it is destroyed after the mutex is released, so waits are
 * completed outside the lock. Each worker runs its own io_context on its own thread until
 * stop_pool, and run_main drives the main context on the caller's thread.
 */
#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <random>
#include <thread>
#include <variant>

namespace platform::runtime {

// One engine per thread, seeded once, so no lock is needed; n = 2 yields 0 or 1.
std::size_t random_index(std::size_t n) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

namespace detail {

// The clock is read only once per 64 flag checks, which keeps the spin cheap; the pause hint eases
// the busy loop on x86.
bool spin_for(const std::atomic<bool>& news) {
    const auto until = std::chrono::steady_clock::now() + RECEIVER_SPIN;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (news.load(std::memory_order_acquire)) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

void Waiters::park(Node* node, asio::cancellation_slot slot) {
    // Ids only grow, so a late cancellation handler cannot mistake a new node at a reused address
    // for its own, already completed wait.
    node->id = ++next_id_;
    node->prev = tail_;
    node->next = nullptr;
    (tail_ ? tail_->next : head_) = node;
    tail_ = node;
    if (!slot.is_connected()) return;
    // The slot's handler may outlive both the wait and this object: it holds
    // a weak reference and the wait's id, and completes the wait only when
    // it is still parked.
    slot.assign([self = weak_from_this(), id = node->id](asio::cancellation_type) {
        auto w = self.lock();
        if (!w) return;
        // Declared before the lock so that the aborted wait is posted after the mutex is released.
        Ready ready;
        std::lock_guard lock(w->mu_);
        for (Node* n = w->head_; n; n = n->next) {
            if (n->id != id) continue;
            w->unlink(n);
            // Cut off from the rest of the list so that Ready completes only this node.
            n->next = nullptr;
            ready = Ready(n, asio::error::operation_aborted);
            break;
        }
    });
}

// A null prev means the node is the head, and a null next means it is the tail.
void Waiters::unlink(Node* node) {
    (node->prev ? node->prev->next : head_) = node->next;
    (node->next ? node->next->prev : tail_) = node->prev;
}

// Parked waits are handed over as the chain linked through next; clearing tail_ lets the next park
// start a fresh list.
Waiters::Ready Waiters::take_all(error_code ec) {
    Node* head = std::exchange(head_, nullptr);
    tail_ = nullptr;
    return Ready(head, ec);
}

// A null ec destroys each handler without posting it.
Waiters::~Waiters() {
    while (Node* n = head_) {
        head_ = n->next;
        n->run(n, nullptr);
    }
}

}  // namespace detail

// --- watched boolean ---------------------------------------------------------

std::pair<WatchSender, WatchReceiver> watch(bool initial) {
    // Version and seen both start at 0, so the first receiver has nothing unseen.
    auto s = std::make_shared<detail::WatchState>();
    s->value = initial;
    return {WatchSender(s), WatchReceiver(s, 0)};
}

WatchSender& WatchSender::operator=(WatchSender&& o) noexcept {
    if (this != &o) {
        // The previous state moves into old, and old's destructor closes that watch as a destroyed
        // writer would.
        WatchSender old(std::move(*this));
        s_ = std::move(o.s_);
    }
    return *this;
}

WatchSender::~WatchSender() {
    if (!s_) return;
    detail::Waiters::Ready ready;
    std::lock_guard lock(s_->waiters->mutex());
    // Later waits then fail at once with writer_gone unless a write is still unseen.
    s_->writer_alive = false;
    ready = s_->waiters->take_all(WatchReceiver::writer_gone());
}

void WatchSender::set(bool value) {
    detail::Waiters::Ready ready;
    std::lock_guard lock(s_->waiters->mutex());
    s_->value = value;
    // Release pairs with the acquire in has_changed: a receiver with seen 3 sees version 4 as a
    // change.
    s_->version.fetch_add(1, std::memory_order_release);
    ready = s_->waiters->take_all({});
}

bool WatchSender::current() const {
    std::lock_guard lock(s_->waiters->mutex());
    return s_->value;
}

WatchReceiver WatchSender::subscribe() const {
    std::lock_guard lock(s_->waiters->mutex());
    // Taking the version under the mutex means writes made before subscribing never count as
    // unseen.
    return WatchReceiver(s_, s_->version.load(std::memory_order_relaxed));
}

bool WatchReceiver::current() const {
    std::lock_guard lock(s_->waiters->mutex());
    return s_->value;
}

bool WatchReceiver::has_changed() const {
    // Asked by a feed at every message: no mutex for the usual "no".
    return s_->version.load(std::memory_order_acquire) != seen_;
}

void WatchReceiver::mark_seen() {
    std::lock_guard lock(s_->waiters->mutex());
    seen_ = s_->version.load(std::memory_order_relaxed);
}

error_code WatchReceiver::writer_gone() {
    return boost::system::errc::make_error_code(boost::system::errc::broken_pipe);
}

asio::awaitable<error_code> WatchReceiver::wait_for_change() {
    auto [ec] = co_await async_wait_changed(asio::as_tuple(asio::use_awaitable));
    // Nothing is marked seen on writer_gone or operation_aborted.
    if (!ec) mark_seen();
    co_return ec;
}

// --- retry wait --------------------------------------------------------------

asio::awaitable<RetryWaitEnd> retry_wait(WatchReceiver& flag,
                                         std::chrono::steady_clock::duration delay) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // The deadline is fixed once, so looping never extends the delay.
    const auto deadline = timer.expiry();
    bool timer_fired = false;
    bool flag_usable = true;
    for (;;) {
        // Test both sources, in a random order when both are ready.
        const bool changed = flag.has_changed();
        // The clock is checked as well, because a timer wait that lost a race was cancelled even
        // when the deadline had passed.
        const bool elapsed = timer_fired || std::chrono::steady_clock::now() >= deadline;
        if (changed && (!elapsed || random_index(2) == 0)) {
            flag.mark_seen();
            co_return RetryWaitEnd::FlagChanged;
        }
        if (elapsed) co_return RetryWaitEnd::Delay;

        // With the writer gone, async_wait_changed would complete at once on every pass and the
        // loop would spin, so only the timer is awaited.
        if (!flag_usable) {
            // The writer is gone: only the delay can end the wait.
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            timer_fired = true;
            continue;
        }
        auto which = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                               flag.async_wait_changed(asio::as_tuple(asio::use_awaitable)));
        if (which.index() == 0) {
            // An aborted timer leaves timer_fired false, and the clock check decides instead.
            timer_fired = !std::get<0>(std::get<0>(which));
        } else if (std::get<0>(std::get<1>(which)) == WatchReceiver::writer_gone()) {
            flag_usable = false;
        }
    }
}

// --- tasks and the runtime ---------------------------------------------------

bool TaskHandle::done() const {
    std::lock_guard lock(s_->waiters->mutex());
    return s_->done;
}

asio::awaitable<void> TaskHandle::join() {
    co_await async_join(asio::as_tuple(asio::use_awaitable));
}

namespace {
std::size_t worker_count(std::size_t requested) {
    if (requested != 0) return requested;
    // hardware_concurrency may report 0; at least one worker is kept.
    return std::max(1u, std::thread::hardware_concurrency());
}

void finish(const std::shared_ptr<TaskHandle::State>& state, std::exception_ptr e) {
    detail::Waiters::Ready ready;
    std::lock_guard lock(state->waiters->mutex());
    state->done = true;
    state->error = e;
    ready = state->waiters->take_all({});
}
}  // namespace

// One worker: a context for one thread (the concurrency hint lets Asio skip
// the locking of work posted from that thread), kept running until stopped.
struct Runtime::Worker {
    asio::io_context context{1};
    // Without the guard, run() would return as soon as the queue went empty; only stop() ends it
    // now.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    // Declared last, so the thread starts only after the context and the guard are built.
    std::thread thread{[this] { context.run(); }};
};

Runtime::Runtime(std::size_t workers) {
    const std::size_t n = worker_count(workers);
    workers_.reserve(n);
    // Each Worker is a separate allocation, so the `this` captured by its thread stays valid while
    // the vector grows.
    for (std::size_t i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
}

Runtime::~Runtime() {
    stop_pool();
    // Threads are joined only after every context is stopped, so tasks still queued are dropped,
    // not finished.
    for (auto& w : workers_) w->thread.join();
}

void Runtime::stop_pool() {
    for (auto& w : workers_) w->context.stop();
}

asio::any_io_executor Runtime::pool_executor() {
    // Round robin: with 4 workers, the calls get workers 0, 1, 2, 3, 0.
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[i]->context.get_executor();
}

asio::any_io_executor Runtime::main_executor() { return main_.get_executor(); }

TaskHandle Runtime::spawn(asio::awaitable<void> task) {
    return spawn(pool_executor(), std::move(task));
}

TaskHandle Runtime::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    auto state = std::make_shared<TaskHandle::State>();
    // The handler runs finish whether the task returned or threw.
    asio::co_spawn(executor, std::move(task), [state](std::exception_ptr e) { finish(state, e); });
    return TaskHandle(state);
}

int Runtime::run_main(asio::awaitable<int> task) {
    int status = 0;
    std::exception_ptr error;
    // Capturing by reference is sound because the handler runs within main_.run(), while these
    // locals still exist.
    asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e, int s) {
        error = e;
        status = s;
    });
    main_.run();
    // The pool is stopped before any rethrow, so a failed main task also abandons the pool's
    // tasks.
    stop_pool();
    if (error) std::rethrow_exception(error);
    return status;
}

}  // namespace platform::runtime
