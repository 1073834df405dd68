// BodyBudget.h: the body memory that a server process has committed to
// messages being received, over all its connections; shared by echo_server
// and the demo's service.
#pragma once

// A header is refused, before anything is allocated for its body, when its
// length would take the committed bytes beyond the limit.
class BodyBudget {
public:
    explicit BodyBudget(unsigned long long limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    bool TryCommit(unsigned long long bytes)
    {
        if (bytes > limit_ - committed_)
            return false;
        committed_ += bytes;
        return true;
    }
    void Release(unsigned long long bytes) { committed_ -= bytes; }
    unsigned long long Committed() const { return committed_; }
    unsigned long long Limit() const { return limit_; }

private:
    unsigned long long limit_;
    unsigned long long committed_ = 0;
};
