/*
 * talloc_tos()/talloc_stackframe(): a per-thread stack of scratch frames.
 * A new frame goes on top; freeing a frame pops it and every frame above
 * it; talloc_tos() is the top frame, a bottom frame being made on first use.
 */
#include "host_internal.h"

#include <algorithm>

namespace {

struct FrameStack {
	std::vector<TALLOC_CTX *> frames;
	bool closing = false;

	~FrameStack()
	{
		closing = true;
		while (!frames.empty()) {
			TALLOC_CTX *top = frames.back();
			frames.pop_back();
			talloc_free(top);
		}
	}
};

thread_local FrameStack stack;

int pop_frame(TALLOC_CTX *frame)
{
	if (stack.closing) {
		return 0;
	}
	auto it = std::find(stack.frames.begin(), stack.frames.end(), frame);
	if (it == stack.frames.end()) {
		return 0;
	}
	std::size_t pos = static_cast<std::size_t>(it - stack.frames.begin());
	/* Each frame above pops itself through this destructor. */
	while (stack.frames.size() > pos + 1) {
		talloc_free(stack.frames.back());
	}
	stack.frames.pop_back();
	return 0;
}

TALLOC_CTX *push_frame(const char *location)
{
	TALLOC_CTX *frame = talloc_named_const(nullptr, 0, location);
	if (frame == nullptr) {
		return nullptr;
	}
	talloc_set_destructor(frame, pop_frame);
	stack.frames.push_back(frame);
	return frame;
}

} // namespace

extern "C" TALLOC_CTX *_talloc_stackframe(const char *location)
{
	return push_frame(location);
}

extern "C" TALLOC_CTX *_talloc_tos(const char *location)
{
	if (stack.frames.empty()) {
		return push_frame(location);
	}
	return stack.frames.back();
}

std::size_t velto::talloc_stack_depth()
{
	return stack.frames.size();
}
