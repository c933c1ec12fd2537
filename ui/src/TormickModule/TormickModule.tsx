// The interviews screen (view "tormick").
import { Placeholder } from "../shell/Placeholder";

export interface TormickModuleProps {
  email: string;
  userId: string;
  active: boolean;
}

export default function TormickModule(_props: TormickModuleProps) {
  return <Placeholder title="Interviews" screen="tormick" />;
}
