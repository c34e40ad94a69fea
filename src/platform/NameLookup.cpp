#include "platform/NameLookup.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace platform {

// What one survey has asked for. Its jobs share it with the survey, so a lookup still under way
// when the survey is gone stores its answer here and nowhere else. Guarded by the pool's mutex.
struct LookupPool::Survey {
    struct Answer {
        enum class State { Queued, Asking, Known } state = State::Queued;
        std::optional<std::string> name;
        std::exception_ptr failure;
    };

    explicit Survey(HostNameLookup lookup) : lookup(std::move(lookup)) {}

    const HostNameLookup lookup;
    absl::flat_hash_map<Ipv4Address, Answer> answers;
    std::condition_variable answered;
};

LookupPool::LookupPool(int bound) : bound_(std::max(1, bound)) {}

LookupPool& LookupPool::shared()
{
    // 64 lookups at a time: enough for the blocking lookups tests give the windows;
    // the system's resolver needs no thread (ResolverLookups).
    static auto* pool = new LookupPool(64);
    return *pool;
}

int LookupPool::lookupsRunning() const
{
    const std::lock_guard lock(mutex_);
    return running_;
}

void LookupPool::queue(Job job, bool first)
{
    if (first)
        queue_.push_front(std::move(job));
    else
        queue_.push_back(std::move(job));
}

// A thread for each queued job that no idle thread will take, up to the bound.
void LookupPool::addThreads()
{
    while (threads_ < bound_ && idle_ < int(queue_.size())) {
        try {
            std::thread([this] { serve(); }).detach();
        } catch (const std::system_error&) {
            // The system has no thread to give now; the threads there are, if any, do the work,
            // and a survey left with none makes its lookups itself (answer()).
            return;
        }
        ++threads_;
    }
}

void LookupPool::serve()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        work_.wait(lock, [this] { return !queue_.empty(); });
        --idle_;
        const Job job = std::move(queue_.front());
        queue_.pop_front();
        ask(job, lock);
    }
}

void LookupPool::ask(const Job& job, std::unique_lock<std::mutex>& lock)
{
    job.survey->answers[job.address].state = Survey::Answer::State::Asking;
    ++running_;
    lock.unlock();
    std::optional<std::string> name;
    std::exception_ptr failure;
    try {
        name = job.survey->lookup(job.address);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    --running_;
    Survey::Answer& answer = job.survey->answers[job.address];
    answer.state = Survey::Answer::State::Known;
    answer.name = std::move(name);
    answer.failure = failure;
    job.survey->answered.notify_all();
}

HostNameLookups::HostNameLookups(HostNameLookup lookup, LookupPool& pool)
    : pool_(pool), survey_(std::make_shared<LookupPool::Survey>(std::move(lookup)))
{
}

HostNameLookups::~HostNameLookups()
{
    const std::lock_guard lock(pool_.mutex_);
    std::erase_if(pool_.queue_, [this](const LookupPool::Job& job) { return job.survey == survey_; });
}

void HostNameLookups::askAhead(std::span<const Ipv4Address> addresses)
{
    const std::lock_guard lock(pool_.mutex_);
    bool queued = false;
    for (const Ipv4Address& address : addresses) {
        if (survey_->answers.try_emplace(address).second) {
            pool_.queue({survey_, address}, false);
            queued = true;
        }
    }
    if (!queued)
        return;
    pool_.addThreads();
    pool_.work_.notify_all();
}

std::optional<std::string> HostNameLookups::answer(const Ipv4Address& address)
{
    using State = LookupPool::Survey::Answer::State;
    std::unique_lock lock(pool_.mutex_);
    if (survey_->answers.try_emplace(address).second) {
        pool_.queue({survey_, address}, true);
        pool_.addThreads();
        pool_.work_.notify_one();
    }
    for (;;) {
        // Looked up again after each wait: the table may have grown and moved its entries.
        const LookupPool::Survey::Answer& wanted = survey_->answers.find(address)->second;
        if (wanted.state == State::Known) {
            if (wanted.failure)
                std::rethrow_exception(wanted.failure);
            return wanted.name;
        }
        if (wanted.state == State::Queued && pool_.threads_ == 0) {
            const auto job = std::find_if(pool_.queue_.begin(), pool_.queue_.end(),
                                          [&](const LookupPool::Job& queued) {
                                              return queued.survey == survey_ && queued.address == address;
                                          });
            const LookupPool::Job own = *job;
            pool_.queue_.erase(job);
            pool_.ask(own, lock);
            continue;
        }
        survey_->answered.wait(lock);
    }
}

}  // namespace platform
