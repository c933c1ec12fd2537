import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { KeyChip, PillChooser, SegmentedChoice } from "./controls";
import { Icon, type IconName } from "./Icon";
import { BrandMark, BrandWordmark } from "./BrandMark";

afterEach(cleanup);

const keys = () => [...document.querySelectorAll("kbd")].map((k) => k.textContent);

describe("the shared controls", () => {
  it("splits a shortcut into keys and shows the platform default for an empty one", () => {
    render(<KeyChip shortcut="Control+Shift+Space" />);
    expect(keys()).toEqual(["Control", "Shift", "Space"]);
    cleanup();
    render(<KeyChip shortcut="  " />);
    expect(keys()).toEqual(["Control", "Shift", "Space"]);
  });

  it("a segmented choice is a radio group that reports the chosen value", () => {
    const change = vi.fn();
    render(
      <SegmentedChoice
        label="Tone"
        choices={[
          { value: "pro", label: "Professional" },
          { value: "casual", label: "Casual" },
        ]}
        value="pro"
        onChange={change}
      />,
    );
    expect(screen.getByRole("radiogroup", { name: "Tone" })).toBeTruthy();
    expect(screen.getByRole("radio", { name: "Professional" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByRole("radio", { name: "Casual" }));
    expect(change).toHaveBeenCalledWith("casual");
  });

  it.each([
    [false, "Meet", ["meet"]],
    [true, "Meet", ["zoom", "meet"]],
    [true, "Zoom", []],
  ])("a pill chooser (multiple: %s) picking %s gives %j", (multiple, pick, expected) => {
    const change = vi.fn();
    render(
      <PillChooser
        label="Apps"
        multiple={multiple}
        choices={[
          { value: "zoom", label: "Zoom" },
          { value: "meet", label: "Meet" },
        ]}
        selected={["zoom"]}
        onChange={change}
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: pick }));
    expect(change).toHaveBeenCalledWith(expected);
    const icons = [...document.querySelectorAll("[data-icon]")].map((i) => i.getAttribute("data-icon"));
    expect(icons).toEqual(multiple ? ["check", "plus"] : []);
  });

  it("draws every icon of the set, hidden from assistive technology", () => {
    const names: IconName[] = ["home", "meetings", "dictation", "interviews", "insights", "settings", "calendar",
      "sidebar", "up-down", "back", "search", "check", "plus"];
    render(<>{names.map((n) => <Icon key={n} name={n} />)}</>);
    const svgs = [...document.querySelectorAll("svg")];
    expect(svgs).toHaveLength(names.length);
    for (const svg of svgs) {
      expect(svg.getAttribute("aria-hidden")).toBe("true");
      expect(svg.getAttribute("width")).toBe("16");
      expect(svg.childElementCount).toBeGreaterThan(0);
    }
  });

  it("labels the brand mark and the wordmark with the product name", () => {
    render(
      <>
        <BrandMark />
        <BrandWordmark />
      </>,
    );
    expect(screen.getAllByRole("img", { name: "Zandorvine" })).toHaveLength(2);
    expect(document.querySelectorAll(".zdv-brand-corner.is-lime")).toHaveLength(2);
  });
});
