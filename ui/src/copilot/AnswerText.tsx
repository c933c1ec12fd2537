// A suggested answer as the copilot shows it: numbered context-action-result sections, or Markdown.

import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { answerSections, isStructuredAnswer, normalizeBullets, sectionLines } from "./logic";

const TITLES = { context: "Context", action: "Action", result: "Result" } as const;

// a code block scrolls sideways: the keyboard must be able to reach it to scroll it
const COMPONENTS: Components = {
  pre: ({ node: _node, ...props }) => <pre tabIndex={0} {...props} />,
};

/** `streaming` draws the cursor after the last word while the answer is written. */
export function AnswerText({ text, compact = false, streaming = false }: { text: string; compact?: boolean; streaming?: boolean }) {
  const cls = `zdv-cp-answer-text${compact ? " is-compact" : ""}${streaming ? " is-streaming" : ""}`;
  if (!isStructuredAnswer(text)) {
    return (
      <div className={cls}>
        <Markdown remarkPlugins={[remarkGfm]} components={COMPONENTS}>
          {normalizeBullets(text)}
        </Markdown>
      </div>
    );
  }
  return (
    <div className={cls}>
      {answerSections(text).map((s, i) =>
        s.kind === "plain" ? (
          <p key={i}>{s.text}</p>
        ) : (
          <section key={i} className="zdv-cp-section">
            <h3>
              <span className="zdv-cp-section-no">{String(i + 1).padStart(2, "0")}</span> {TITLES[s.kind]}
            </h3>
            {sectionLines(s.text).map((l, j) =>
              l.bullet ? (
                <p key={j} className="zdv-cp-bullet">
                  {l.text}
                </p>
              ) : (
                <p key={j}>{l.text}</p>
              ),
            )}
          </section>
        ),
      )}
    </div>
  );
}
