// The main window's views: what the view area shows, its sidebar entry and the label of its layer.

export type ViewId = "home" | "belvane" | "ovik" | "tormick" | "vandu" | "settings" | "account";
export type FeatureView = "ovik" | "belvane" | "vandu" | "tormick";

export const VIEWS: Record<ViewId, { entry: string; layer: string }> = {
  home: { entry: "Home", layer: "Workspace" },
  belvane: { entry: "Meetings", layer: "Meeting notes" },
  ovik: { entry: "Dictation", layer: "Dictation" },
  tormick: { entry: "Interviews", layer: "Interview practice" },
  vandu: { entry: "Insights", layer: "Communication insights" },
  settings: { entry: "Settings", layer: "Workspace" },
  account: { entry: "Account", layer: "Workspace" },
};

/** The sidebar's main list, in order. */
export const MAIN_ENTRIES: readonly ViewId[] = ["home", "belvane", "ovik", "tormick", "vandu"];
/** Views whose screens stay mounted once visited; also the order of their layers. */
export const FEATURE_VIEWS: readonly FeatureView[] = ["ovik", "belvane", "vandu", "tormick"];

export const isViewId = (v: unknown): v is ViewId => typeof v === "string" && Object.hasOwn(VIEWS, v);
export const isFeatureView = (v: unknown): v is FeatureView =>
  typeof v === "string" && (FEATURE_VIEWS as readonly string[]).includes(v);

/** Payloads of the tray's "tray-navigate" that move the window; others are ignored. */
export const TRAY_TARGETS: readonly ViewId[] = ["ovik", "belvane", "settings"];
