// The meetings screen (view "belvane").
import { Placeholder } from "../shell/Placeholder";

export interface MeetingsTabProps {
  email: string;
  active: boolean;
}

export default function MeetingsTab(_props: MeetingsTabProps) {
  return <Placeholder title="Meetings" screen="belvane" />;
}
