// BackgroundTask: work running on a thread of its own that owners can ask to stop (cancel
// only signals and returns at once, from any thread) and then wait for (join, never from the
// task's own thread).
#pragma once

namespace wendloft {

class BackgroundTask {
 public:
  virtual ~BackgroundTask() = default;
  virtual void start() = 0;
  virtual void cancel() = 0;
  virtual bool finished() const = 0;
  virtual void join() = 0;
};

}  // namespace wendloft
