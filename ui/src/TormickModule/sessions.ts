// The signed-in user's interview practice sessions, as the home screen lists them.
//
// The hosted interview sessions are read by the interviews work; until it lands the list is empty.

export interface InterviewActivity {
  id: string;
  created_at: string;
  role?: string | null;
  duration_sec?: number;
  question_count?: number;
  verdict?: string | null;
  score?: number | null;
  summary?: string | null;
  mode?: string | null;
  [key: string]: unknown;
}

/** Newest first; never fails (a read error is logged and gives an empty list). */
export async function listInterviewSessions(): Promise<InterviewActivity[]> {
  return [];
}
