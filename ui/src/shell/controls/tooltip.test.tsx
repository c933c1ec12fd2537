import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import { useTooltip } from "./tooltip";

afterEach(cleanup);

// the ring is an outline, as the theme draws it; jsdom reads a control's own style
function Row() {
  const tip = useTooltip();
  return (
    <div>
      <button type="button" title={tip("Analyze the primary screen with AI")}>
        Analyze screen
      </button>
      <button type="button" style={{ outlineStyle: "solid", outlineWidth: "2px", outlineColor: "green" }}>
        Concepts
      </button>
      <button type="button">Plain</button>
      <h1 tabIndex={-1} style={{ outline: "none" }}>
        Copilot
      </h1>
    </div>
  );
}

const analyze = () => screen.getByRole("button", { name: "Analyze screen" });
const focus = async (el: HTMLElement) => {
  await act(async () => {
    el.focus();
    await Promise.resolve();
  });
};

describe("tooltips beside a focus ring", () => {
  it("a control offers its tooltip only while no focus ring shows in the page", async () => {
    render(<Row />);
    expect(analyze().title).toBe("Analyze the primary screen with AI");
    // a neighbour's ring: the tooltip would be drawn over it
    await focus(screen.getByRole("button", { name: "Concepts" }));
    expect(analyze().hasAttribute("title")).toBe(false);
    // a focus without a ring (a heading that takes it for the screen reader), or none at all
    await focus(screen.getByRole("heading", { name: "Copilot" }));
    expect(analyze().title).toBe("Analyze the primary screen with AI");
    await focus(screen.getByRole("button", { name: "Concepts" }));
    await act(async () => {
      (document.activeElement as HTMLElement).blur();
      await Promise.resolve();
    });
    expect(analyze().title).toBe("Analyze the primary screen with AI");
  });

  it("a second page part mounted while a ring shows starts without its tooltip", async () => {
    const { rerender } = render(<Row />);
    await focus(screen.getByRole("button", { name: "Concepts" }));
    rerender(
      <>
        <Row />
        <Row />
      </>,
    );
    expect(screen.getAllByRole("button", { name: "Analyze screen" }).map((b) => b.hasAttribute("title"))).toEqual([false, false]);
  });
});
