// backend/agents/text_segments.h: joining the assistant messages of one turn.
//
// An agent tool may report several complete assistant messages in one turn without line
// breaks between them; shown as one text they would run together. Where neither side already
// has whitespace at the joint, the two are set apart by a blank line.
//
//   final = join_assistant_message_segment(final, segment);
//   emit("agent_text", prefix_assistant_message_segment(previous, segment));
//
// Threads: any thread (no state).
#pragma once

#include <string>
#include <string_view>

namespace quorvanel {

// The existing text followed by the segment: the other one when either is empty; directly
// when the existing text ends with, or the segment starts with, a newline, blank or tab;
// otherwise with "\n\n" between them.
std::string join_assistant_message_segment(std::string_view existing, std::string_view segment);

// What to emit when the segment is appended to the existing text: the segment itself when
// either is empty or whitespace already stands at the joint; otherwise "\n\n" and the segment.
std::string prefix_assistant_message_segment(std::string_view existing, std::string_view segment);

}  // namespace quorvanel
