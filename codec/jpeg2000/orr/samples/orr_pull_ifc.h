#pragma once
// The interfaces through which the codec's sample-processing stages hand
// lines to each other. Decoding stages (the inverse wavelet transform and the
// subband decoders) are pulled one row at a time, top to bottom; encoding
// stages (the forward transform and the subband encoders) are pushed.
//
// Stages are objects derived from the two base classes; their users hold
// them through the small handles below, which own nothing until `destroy`.

class orr_sample_line;
class orr_thread_env;

class orr_pull_ifc_base {
public:
    virtual ~orr_pull_ifc_base() = default;
    // True once the stage can deliver rows; without a thread environment the
    // first call completes whatever preparation is needed.
    virtual bool start(orr_thread_env* env) = 0;
    // Writes the next row into `line`, whose width, sample form and
    // reversibility the caller chose when it created the line.
    virtual void pull(orr_sample_line& line, orr_thread_env* env) = 0;
};

class orr_push_ifc_base {
public:
    virtual ~orr_push_ifc_base() = default;
    virtual bool start(orr_thread_env* env) = 0;
    virtual void push(orr_sample_line& line, orr_thread_env* env) = 0;
};

class orr_pull_ifc {
public:
    orr_pull_ifc() = default;
    explicit orr_pull_ifc(orr_pull_ifc_base* state)
        : state_(state)
    {
    }
    bool exists() const { return state_ != nullptr; }
    bool operator!() const { return state_ == nullptr; }
    // Deletes the stage (and with it every stage it owns).
    void destroy()
    {
        delete state_;
        state_ = nullptr;
    }
    bool start(orr_thread_env* env) { return state_->start(env); }
    void pull(orr_sample_line& line, orr_thread_env* env = nullptr) { state_->pull(line, env); }

protected:
    orr_pull_ifc_base* state_ = nullptr;
};

class orr_push_ifc {
public:
    orr_push_ifc() = default;
    explicit orr_push_ifc(orr_push_ifc_base* state)
        : state_(state)
    {
    }
    bool exists() const { return state_ != nullptr; }
    bool operator!() const { return state_ == nullptr; }
    void destroy()
    {
        delete state_;
        state_ = nullptr;
    }
    bool start(orr_thread_env* env) { return state_->start(env); }
    void push(orr_sample_line& line, orr_thread_env* env = nullptr) { state_->push(line, env); }

protected:
    orr_push_ifc_base* state_ = nullptr;
};
