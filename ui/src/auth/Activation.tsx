// The sign-in screen.
import { Placeholder } from "../shell/Placeholder";
import type { AuthUser } from "./session";

export interface ActivationProps {
  onAuthenticated: (user: AuthUser) => void;
}

export default function Activation(_props: ActivationProps) {
  return <Placeholder title="Welcome to Zandorvine" screen="activation" />;
}
