// The dictation pipeline controller the main window starts while a user is signed in: it answers
// "recording-started" / "recording-stopped" by recording, transcribing, storing and pasting.

import { UnavailableError } from "../lib/unavailable";

export type PipelineState = "idle" | "recording" | "processing";

export interface DictationMessage {
  text: string;
  level: "error" | "warning" | "info";
  action?: "permissions";
}

export interface ProcessingOptions {
  style: "professional" | "spoken";
  translateToEn: boolean;
  customVocabulary: string[];
  voiceCommands: boolean;
  keepAudio: boolean;
}

export interface PipelineCallbacks {
  onStateChange(state: PipelineState): void;
  onTranscript(): void;
  onPasteSucceeded(): void;
  onMessage(message: DictationMessage): void;
  getProcessingOptions(): ProcessingOptions;
}

/** Starts the controller; answers the call that removes its subscriptions. */
export function startDictationPipeline(_callbacks: PipelineCallbacks): () => void {
  throw new UnavailableError("Dictation");
}

/** The in-page event the pipeline raises when a transcript is a spoken navigation phrase. */
export const VOICE_ROUTE_EVENT = "zdv-voice-route";
