import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { HoldButton } from "./HoldButton";

afterEach(cleanup);

describe("a button that holds the focus", () => {
  it.each([
    ["free", {}, null, null, 1],
    ["busy", { busy: true }, "true", "true", 0],
    ["unavailable", { unavailable: true }, "true", null, 0],
  ] as const)("%s: never disabled, says its state, acts only when free", (_, props, ariaDisabled, ariaBusy, calls) => {
    const press = vi.fn();
    render(
      <HoldButton {...props} onClick={press}>
        Go
      </HoldButton>,
    );
    const b = screen.getByRole("button", { name: "Go" }) as HTMLButtonElement;
    expect(b.disabled).toBe(false);
    expect(b.getAttribute("aria-disabled")).toBe(ariaDisabled);
    expect(b.getAttribute("aria-busy")).toBe(ariaBusy);
    expect(b.type).toBe("button");
    b.focus();
    fireEvent.click(b);
    expect(press).toHaveBeenCalledTimes(calls);
    expect(document.activeElement).toBe(b);
  });

  it("keeps the focus from the press through the work it starts, and a busy submit sends no form", () => {
    const submitted = vi.fn();
    function Form() {
      const [busy, setBusy] = useState(false);
      return (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            submitted();
            setBusy(true);
          }}
        >
          <HoldButton type="submit" busy={busy}>
            {busy ? "Sending…" : "Send"}
          </HoldButton>
        </form>
      );
    }
    render(<Form />);
    const b = screen.getByRole("button", { name: "Send" }) as HTMLButtonElement;
    b.focus();
    fireEvent.click(b);
    expect(submitted).toHaveBeenCalledTimes(1);
    expect(b.textContent).toBe("Sending…");
    expect(b.disabled).toBe(false);
    expect(document.activeElement).toBe(b);
    fireEvent.click(b);
    expect(submitted).toHaveBeenCalledTimes(1);
  });

  it("leaves native disabled to a button that is off before anyone reaches it", () => {
    render(
      <HoldButton disabled busy>
        Save
      </HoldButton>,
    );
    expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
