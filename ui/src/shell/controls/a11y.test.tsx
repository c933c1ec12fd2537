import { afterEach, describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Dialog } from "./Dialog";
import { keepFieldRingsInSight } from "./focus";
import { refusedKey } from "./KeyCapture";
import { arrowTarget, radioTabIndex, tabList } from "./roving";
import { SegmentedChoice } from "./controls";

afterEach(cleanup);

// a page with a control outside the dialog, the button that opens it, and a dialog of three controls
function Page({ onClose = () => {} }: { onClose?: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <main>
        <button type="button">Outside</button>
        <button type="button" onClick={() => setOpen(true)}>
          Open
        </button>
      </main>
      {open && (
        <Dialog
          layerClassName="layer"
          className="box"
          label="Sample"
          onClose={() => {
            onClose();
            setOpen(false);
          }}
        >
          <button type="button">First</button>
          <input aria-label="Middle" />
          <button type="button" onClick={() => setOpen(false)}>
            Last
          </button>
        </Dialog>
      )}
    </>
  );
}

const named = (name: string) => screen.getByRole("button", { name });
const open = () => {
  named("Open").focus();
  fireEvent.click(named("Open"));
  return screen.getByRole("dialog", { name: "Sample" });
};

describe("the shared dialog", () => {
  it("takes the focus on opening and makes the rest of the page inert", () => {
    render(<Page />);
    const dialog = open();
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(document.activeElement).toBe(named("First"));
    expect(document.querySelector("main")!.hasAttribute("inert")).toBe(true);
    expect(dialog.closest(".layer")!.hasAttribute("inert")).toBe(false);
  });

  it("keeps Tab and Shift+Tab inside, wrapping at both ends", () => {
    render(<Page />);
    open();
    const cases: Array<[string, boolean, string]> = [
      ["Last", false, "First"],
      ["First", true, "Last"],
    ];
    for (const [from, shift, to] of cases) {
      named(from).focus();
      const event = fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: shift });
      expect(event).toBe(false); // the browser's own move is stopped
      expect(document.activeElement).toBe(named(to));
    }
    // inside the dialog Tab is left to the browser
    screen.getByRole("textbox", { name: "Middle" }).focus();
    expect(fireEvent.keyDown(document.activeElement!, { key: "Tab" })).toBe(true);
  });

  it.each([
    ["Escape", (dialog: HTMLElement) => fireEvent.keyDown(dialog.querySelector("input")!, { key: "Escape" })],
    ["its own button", () => fireEvent.click(named("Last"))],
  ])("closed by %s, gives the focus back to the opener and the page back to the user", (_how, close) => {
    const onClose = vi.fn();
    render(<Page onClose={onClose} />);
    const dialog = open();
    close(dialog);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(named("Open"));
    expect(document.querySelector("main")!.hasAttribute("inert")).toBe(false);
  });

  it("leaves alone what was inert before it opened", () => {
    render(<Page />);
    const hidden = document.createElement("div");
    hidden.setAttribute("inert", "");
    document.body.append(hidden);
    open();
    fireEvent.click(named("Last"));
    expect(hidden.hasAttribute("inert")).toBe(true);
    hidden.remove();
  });

  it("without onClose, Escape does nothing", () => {
    render(
      <Dialog layerClassName="layer" className="box" label="Busy">
        <p>Downloading</p>
      </Dialog>,
    );
    const dialog = screen.getByRole("dialog", { name: "Busy" });
    expect(document.activeElement).toBe(dialog); // nothing to focus inside: the dialog itself
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(screen.getByRole("dialog")).toBe(dialog);
    expect(document.activeElement).toBe(dialog);
  });
});

describe("arrow keys of groups and menus", () => {
  it.each([
    ["ArrowDown", 0, 1],
    ["ArrowRight", 3, 0],
    ["ArrowUp", 0, 3],
    ["ArrowLeft", 2, 1],
    ["ArrowUp", -1, 3],
    ["Home", 2, 0],
    ["End", 0, 3],
  ])("%s from %i of four goes to %i", (key, at, to) => {
    expect(arrowTarget(key, at, 4)).toBe(to);
  });

  it("ignores other keys and empty groups", () => {
    expect(arrowTarget("Enter", 0, 4)).toBeNull();
    expect(arrowTarget("ArrowDown", 0, 0)).toBeNull();
  });

  it("a radio group is one Tab stop: the checked option, or the first while none is", () => {
    expect([0, 1, 2].map((i) => radioTabIndex(i, 1))).toEqual([-1, 0, -1]);
    expect([0, 1, 2].map((i) => radioTabIndex(i, -1))).toEqual([0, -1, -1]);
  });

  it("a segmented choice checks and focuses the next option on an arrow, wrapping", () => {
    function Tones() {
      const [value, setValue] = useState<"a" | "b" | "c">("a");
      return (
        <SegmentedChoice
          label="Tone"
          value={value}
          onChange={setValue}
          choices={[
            { value: "a", label: "A" },
            { value: "b", label: "B" },
            { value: "c", label: "C" },
          ]}
        />
      );
    }
    render(<Tones />);
    const radio = (name: string) => screen.getByRole("radio", { name });
    expect(["A", "B", "C"].map((n) => radio(n).tabIndex)).toEqual([0, -1, -1]);
    radio("A").focus();
    for (const [key, now] of [
      ["ArrowRight", "B"],
      ["ArrowDown", "C"],
      ["ArrowRight", "A"],
      ["ArrowLeft", "C"],
    ] as const) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(document.activeElement, key).toBe(radio(now));
      expect(radio(now).getAttribute("aria-checked")).toBe("true");
      expect(radio(now).tabIndex).toBe(0);
    }
  });
});

describe("a tab list", () => {
  function Sections({ onChoose }: { onChoose?: (id: string) => void }) {
    const [chosen, setChosen] = useState<"one" | "two" | "three">("one");
    const tabs = tabList(["one", "two", "three"] as const, chosen, (id) => {
      onChoose?.(id);
      setChosen(id);
    });
    return (
      <>
        <div aria-label="Sections" {...tabs.list}>
          {(["one", "two", "three"] as const).map((id) => (
            <button key={id} type="button" {...tabs.tab(id)}>
              {id}
            </button>
          ))}
        </div>
        <div role="tabpanel">{chosen}</div>
      </>
    );
  }
  const tab = (name: string) => screen.getByRole("tab", { name });

  it("is one Tab stop, the chosen tab; the arrows, Home and End choose and focus another", () => {
    render(<Sections />);
    expect(screen.getByRole("tablist", { name: "Sections" })).toBeTruthy();
    expect(["one", "two", "three"].map((n) => tab(n).tabIndex)).toEqual([0, -1, -1]);
    tab("one").focus();
    for (const [key, now] of [
      ["ArrowRight", "two"],
      ["ArrowRight", "three"],
      ["ArrowRight", "one"],
      ["ArrowLeft", "three"],
      ["Home", "one"],
      ["End", "three"],
      ["ArrowUp", "two"],
      ["ArrowDown", "three"],
    ] as const) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(document.activeElement, key).toBe(tab(now));
      expect(tab(now).getAttribute("aria-selected"), key).toBe("true");
      expect(["one", "two", "three"].map((n) => tab(n).tabIndex), key).toEqual(["one", "two", "three"].map((n) => (n === now ? 0 : -1)));
      expect(screen.getByRole("tabpanel").textContent).toBe(now);
    }
  });

  it("leaves other keys, modified arrows and keys from outside its tabs alone", () => {
    const onChoose = vi.fn();
    render(<Sections onChoose={onChoose} />);
    tab("one").focus();
    fireEvent.keyDown(tab("one"), { key: "Enter" });
    fireEvent.keyDown(tab("one"), { key: "ArrowRight", altKey: true });
    fireEvent.keyDown(screen.getByRole("tablist"), { key: "ArrowRight" });
    expect(onChoose).not.toHaveBeenCalled();
    fireEvent.click(tab("three"));
    expect(onChoose).toHaveBeenCalledWith("three");
    expect(tab("three").tabIndex).toBe(0);
  });
});

describe("keys refused as the dictation key", () => {
  const facts = (init: Partial<KeyboardEvent>) => ({
    key: "",
    code: "",
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    ...init,
  });
  it.each([
    [{ key: "Tab" }, "Tab is needed for typing and moving around in every app"],
    [{ key: "Tab", shiftKey: true }, "Tab is needed"],
    [{ key: "Escape" }, "Escape is needed"],
    [{ key: "Enter" }, "Enter is needed"],
    [{ key: "a" }, "A alone types a character in every app"],
    [{ key: "5" }, "5 alone types a character"],
    [{ key: "," }, ", alone types a character"],
  ])("%o is refused", (init, start) => {
    const text = refusedKey(facts(init), false)!;
    expect(text.startsWith(start)).toBe(true);
    expect(text).toMatch(/Ctrl, Alt or Super/);
  });

  it("names the Mac's modifiers on a Mac", () => {
    expect(refusedKey(facts({ key: "a" }), true)).toMatch(/Add Control, Option or Command, or use a function key\.$/);
  });

  it.each([
    { key: "Tab", ctrlKey: true },
    { key: "Enter", altKey: true },
    { key: "a", ctrlKey: true },
    { key: "A", shiftKey: true },
    { key: " " },
    { key: "F8" },
    { key: "ArrowUp" },
  ])("%o is taken", (init) => {
    expect(refusedKey(facts(init), false)).toBeNull();
  });
});

describe("a text field's ring kept in sight as the field takes the focus", () => {
  // a field in a frame that draws its ring, a field that draws its own, and controls without a caret
  function Page() {
    return (
      <main>
        <div data-testid="frame" style={{ outlineStyle: "solid", outlineWidth: "2px" }}>
          <input aria-label="Framed" />
        </div>
        <div>
          <input aria-label="Plain" type="search" />
          <textarea aria-label="Notes" />
          <input aria-label="Tick" type="checkbox" />
          <button type="button">Press</button>
        </div>
      </main>
    );
  }

  it.each([
    ["Framed", "frame"],
    ["Plain", "Plain"],
    ["Notes", "Notes"],
    ["Tick", null],
    ["Press", null],
  ])("focus on %s brings %s into sight", (name, owner) => {
    render(<Page />);
    const shown: Element[] = [];
    const scroll = vi.fn(function (this: Element) {
      shown.push(this);
    });
    const had = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = scroll;
    const stop = keepFieldRingsInSight();
    try {
      (screen.queryByRole("button", { name }) ?? screen.getByLabelText(name)).focus();
      const want = owner === null ? [] : [owner === "frame" ? screen.getByTestId("frame") : screen.getByLabelText(owner)];
      expect(shown).toEqual(want);
      if (owner !== null) expect(scroll).toHaveBeenCalledWith({ block: "nearest", inline: "nearest" });
      // stopped, it leaves the page's scrolling alone
      stop();
      screen.getByLabelText(name === "Framed" ? "Plain" : "Framed").focus();
      expect(shown).toEqual(want);
    } finally {
      stop();
      Element.prototype.scrollIntoView = had;
    }
  });
});
